#include "StopSignals.h"

#include "run/RunControl.h"

#include <signal.h>

#include <atomic>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores to an atomic");
std::atomic<int> g_stopSignal{0};
bool g_handled[NSIG] = {}; // set before the handlers are installed, read by them

extern "C" void OnStopSignal(int signal)
{
    // Like Cancel: files in hand stop after their current read or frame and the
    // summary is written. The run's control takes locks, which a handler must
    // not: the flag is passed on to it by the main thread (PassOnStop). The
    // first signal is the one the exit status tells; a second one ends the
    // program at once.
    int none = 0;
    if (g_stopSignal.compare_exchange_strong(none, signal))
        return;
    // The second one: the handler stays until now, rather than giving way to
    // the default as the first signal is handled, because a runtime that
    // queues signals (ThreadSanitizer does) drops a queued one whose handler
    // is the default by the time it is passed on.
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int stop : kStopSignals)
        if (g_handled[stop])
            sigaction(stop, &fallback, nullptr);
    raise(signal);
}

} // namespace

void InstallStopHandlers()
{
    struct sigaction action { };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int stop : kStopSignals)
        sigaddset(&action.sa_mask, stop);
    for (const int stop : kStopSignals) {
        // An ignored signal stays ignored: nohup, or a job started in the
        // background by a shell, asked for that.
        struct sigaction current { };
        if (sigaction(stop, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        g_handled[stop] = true;
        sigaction(stop, &action, nullptr);
    }
}

bool Stopping()
{
    return g_stopSignal.load(std::memory_order_relaxed) != 0;
}

int StopSignal()
{
    return g_stopSignal.load();
}

void PassOnStop(RunControl& control)
{
    if (Stopping() && control.Running())
        control.Cancel();
}
