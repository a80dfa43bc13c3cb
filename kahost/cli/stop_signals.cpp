#include "cli/stop_signals.h"

#include <signal.h>

#include <cstddef>

namespace kahost {

namespace {

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t signalCount = sizeof stopSignals / sizeof stopSignals[0];
volatile sig_atomic_t stopSignal = 0;
struct sigaction previous[signalCount];
bool installed[signalCount];

void restorePrevious()
{
    for (std::size_t k = 0; k < signalCount; ++k)
        if (installed[k])
            sigaction(stopSignals[k], &previous[k], nullptr);
}

// Only async-signal-safe calls: the next of these signals goes to whatever
// handled it before (by default, the end of the process).
extern "C" void requestStop(int signal)
{
    stopSignal = signal;
    restorePrevious();
}

}  // namespace

StopOnSignals::StopOnSignals()
{
    stopSignal = 0;
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    for (int signal : stopSignals)
        sigaddset(&action.sa_mask, signal);
    // Blocking reads and writes carry on after the handler.
    action.sa_flags = SA_RESTART;
    for (std::size_t k = 0; k < signalCount; ++k) {
        installed[k] = false;
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(stopSignals[k], nullptr, &previous[k]) != 0 || previous[k].sa_handler == SIG_IGN)
            continue;
        installed[k] = sigaction(stopSignals[k], &action, nullptr) == 0;
    }
}

StopOnSignals::~StopOnSignals() { restorePrevious(); }

bool StopOnSignals::requested() { return stopSignal != 0; }

void StopOnSignals::endLikeTheSignal()
{
    const int signal = stopSignal;
    if (signal == 0)
        return;
    restorePrevious();
    raise(signal);
}

}  // namespace kahost
