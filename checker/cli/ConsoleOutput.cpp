#include "ConsoleOutput.h"

#include "ExitStatus.h"
#include "StopSignals.h"
#include "run/PathNotice.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// After a stop, a reader that takes nothing for this long is not waited for:
// the stop is to end the program promptly whatever the reader does, and
// one that reads at all has taken a line by then.
constexpr std::chrono::milliseconds kStallAfterStop{100};
// However slowly it reads, no longer than this in all.
constexpr std::chrono::milliseconds kLongestAfterStop{1000};

// Since the stop, over every stream: the program has one end to reach.
std::atomic<Clock::rep> g_stopSeen{0};
std::atomic<Clock::rep> g_lastProgress{0};

Clock::rep Now()
{
    return Clock::now().time_since_epoch().count();
}

// Milliseconds a write may still wait after the stop, 0 when none.
int WaitLeftAfterStop()
{
    Clock::rep none = 0;
    const Clock::rep now = Now();
    g_stopSeen.compare_exchange_strong(none, now);
    none = 0;
    g_lastProgress.compare_exchange_strong(none, now);
    const Clock::rep end = std::min(g_stopSeen.load() + Clock::duration(kLongestAfterStop).count(),
                                    g_lastProgress.load() + Clock::duration(kStallAfterStop).count());
    if (end <= now)
        return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(end - now)).count());
}

} // namespace

int WriteAll(int fd, std::string_view text, const std::function<void()>& interrupted)
{
    bool told = false;
    while (!text.empty()) {
        // The write waits in poll(), beside the stop's descriptor, and write()
        // is asked only for what the stream has room for (PIPE_BUF bytes go
        // into a pipe that polls writable at once): a stop never finds the
        // program inside a write it cannot leave.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {StopWakeDescriptor(), POLLIN, 0}};
        nfds_t watched = 2;
        int timeout = -1;
        if (Stopping()) {
            if (interrupted && !std::exchange(told, true))
                interrupted();
            watched = 1;
            timeout = WaitLeftAfterStop();
        }
        const int ready = poll(fds, watched, timeout);
        if (ready < 0 && errno != EINTR)
            return errno;
        if (ready == 0)
            return kGivenUpAfterStop;
        if (ready < 0 || fds[0].revents == 0)
            continue; // the stop came
        const ssize_t put = write(fd, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
        if (put > 0) {
            text.remove_prefix(static_cast<size_t>(put));
            if (Stopping())
                g_lastProgress.store(Now());
        } else if (put == 0)
            return EIO;
        else if (errno != EINTR && errno != EAGAIN)
            return errno;
    }
    return 0;
}

void Say(const std::string& text)
{
    WriteAll(STDERR_FILENO, text);
}

std::string ComplaintText(const std::string& what, const std::string& path, const char* reason)
{
    return "vellark-cli: " + PathNotice(what, path, reason) + '\n';
}

void Complain(const std::string& what, const std::string& path, const char* reason)
{
    Say(ComplaintText(what, path, reason));
}

void Complain(const std::string& what, const std::string& path, int error)
{
    Say("vellark-cli: " + PathNotice(what, path, error) + '\n');
}

void Output::Write(std::string_view text, const std::function<void()>& interrupted)
{
    if (m_error == 0)
        m_error = WriteAll(STDOUT_FILENO, text, interrupted ? interrupted : m_interrupted);
}

void Output::Close()
{
    // Some file systems tell of a failed write only here; an interrupted
    // close has closed all the same.
    if (close(STDOUT_FILENO) != 0 && errno != EINTR && m_error == 0)
        m_error = errno;
}

void Output::Account(ExitStatus& status) const
{
    if (m_error == 0)
        return;
    if (m_error == kGivenUpAfterStop) {
        Say("vellark-cli: stopped while standard output was blocked; the summary is not written\n");
        status.Stop(StopSignal());
        return;
    }
    Say(std::string("vellark-cli: cannot write the output: ") + std::strerror(m_error) + "\n");
    status.LoseOutput();
}
