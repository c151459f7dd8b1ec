#include "StopSignals.h"

#include "run/RunControl.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores to an atomic");
std::atomic<int> g_stopSignal{0};
bool g_handled[NSIG] = {}; // set before the handlers are installed, read by them
// Written to by the first signal, never read: a poll() on its reading end
// wakes for a stop that came before the poll as well as during it, on any
// thread, where EINTR tells only of one that lands inside the call.
int g_wake[2] = {-1, -1};

extern "C" void OnStopSignal(int signal)
{
    // Like Cancel: files in hand stop after their current read or frame and the
    // summary is written. The run's control takes locks, which a handler must
    // not: the flag is passed on to it by the main thread (PassOnStop). The
    // first signal is the one the exit status tells; a second one ends the
    // program at once.
    int none = 0;
    if (g_stopSignal.compare_exchange_strong(none, signal)) {
        const int saved = errno;
        if (g_wake[1] >= 0)
            (void)!write(g_wake[1], "", 1);
        errno = saved;
        return;
    }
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
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        g_wake[0] = g_wake[1] = -1; // writes then wait as before, interrupted by the signal only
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

int StopWakeDescriptor()
{
    return g_wake[0];
}

void PassOnStop(RunControl& control)
{
    if (Stopping() && control.Running())
        control.Cancel();
}
