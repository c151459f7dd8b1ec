#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_alarms = 0;
int g_taken = -1;

void TakeAlarm(int)
{
    g_alarms = g_alarms + 1;
    if (write(g_taken, "\n", 1) != 1)
        g_alarms = -1;
}

// poll() ends with EINTR when a handled signal arrives, whatever SA_RESTART
// says; the run must wait on for the rest of the output. The child raises the
// signal only once the test sleeps, which in a run it does nowhere but in that
// wait, and writes only once the handler has told it, through a FIFO, that the
// signal was taken: output already there would end the wait before the
// signal could.
TEST(RunProcess, ASignalHandledWhileItWaitsCostsNoOutput)
{
    const TempDir dir;
    const std::string fifo = dir / "taken";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    g_taken = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // neither end waits for the other to open
    ASSERT_GE(g_taken, 0);
    const std::string script = R"(
        until read -r _ _ state _ < /proc/$PPID/stat && [ "$state" = S ]; do :; done
        kill -ALRM $PPID
        read -r _ < ")"
        + fifo + R"("
        echo written
    )";
    struct sigaction take {
    }, previous{};
    take.sa_handler = TakeAlarm;
    sigemptyset(&take.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &take, &previous), 0);
    g_alarms = 0;
    const ProcessResult r = RunProcess({"/bin/sh", "-c", script});
    sigaction(SIGALRM, &previous, nullptr);
    close(g_taken);
    EXPECT_EQ(g_alarms, 1);
    EXPECT_EQ(r.out, "written\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
}

} // namespace
