// Ctrl-C, SIGTERM and SIGHUP as a request to stop: while a StopOnSignals
// lives, the first of them only sets a flag that workers check between
// steps, so that every file is either written whole or not at all. A
// second one ends the process as it normally would.
#pragma once

namespace kahost {

class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();  // puts the previous handlers back
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

    static bool requested();

    // Ends the process by the signal that asked to stop, as if it had not
    // been caught, so the caller sees how it ended. Returns if none came.
    void endLikeTheSignal();
};

}  // namespace kahost
