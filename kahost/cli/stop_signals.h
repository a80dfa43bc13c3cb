// Ctrl-C, SIGTERM and SIGHUP as a request to stop: while a StopOnSignals
// lives, the first of them only sets a flag that workers check between
// steps, so that every file is either written whole or not at all. The
// handlers there were before get the next one (by default it ends the
// process), and signals the caller ignores stay ignored.
#pragma once

namespace kahost {

class StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();  // puts the previous handlers back
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

    static bool requested();

    // Hands the signal that asked to stop to the handler there was before,
    // by default ending the process by it, so that the caller sees how it
    // ended. Returns if none came or that handler returns.
    void endLikeTheSignal();
};

}  // namespace kahost
