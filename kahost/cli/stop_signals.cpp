#include "stop_signals.h"

#include <signal.h>

#include <cstddef>

namespace kahost {

namespace {

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t stopSignal = 0;
struct sigaction previous[sizeof stopSignals / sizeof stopSignals[0]];

extern "C" void requestStop(int signal) { stopSignal = signal; }

}  // namespace

StopOnSignals::StopOnSignals()
{
    stopSignal = 0;
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // Blocking reads and writes carry on; the one after this signal ends
    // the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (std::size_t k = 0; k < sizeof stopSignals / sizeof stopSignals[0]; ++k)
        sigaction(stopSignals[k], &action, &previous[k]);
}

StopOnSignals::~StopOnSignals()
{
    for (std::size_t k = 0; k < sizeof stopSignals / sizeof stopSignals[0]; ++k)
        sigaction(stopSignals[k], &previous[k], nullptr);
}

bool StopOnSignals::requested() { return stopSignal != 0; }

void StopOnSignals::endLikeTheSignal()
{
    const int signal = stopSignal;
    if (signal == 0)
        return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace kahost
