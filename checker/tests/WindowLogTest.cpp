// The window's log of a run is what the console checker prints for the same
// queue, line for line, for any number of workers, but for the reason an
// unopenable file gets in the window.
#include "RecordingView.h"
#include "fixtures/FlacFixtures.h"
#include "run/RunThread.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

using namespace fixtures;

namespace {

TEST(WindowLog, IsTheConsoleCheckersOutputForAnyNumberOfWorkers)
{
    TempDir dir;
    const FlacImage good = Encode({.seconds = 2});
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        WriteFile(dir / name, bytes);
        return dir / name;
    };
    // Errors before any frame come first, so the "@ 0m 0s" stamp is settled
    // in queue order; then good, damaged, unopenable and stream-less files.
    const std::vector<std::string> paths = {
        write("01 not flac.flac", std::vector<uint8_t>(300, 'x')),
        write("02 empty.flac", {}),
        dir / "03 missing.flac",
        write("04 good.flac", good.bytes),
        write("05 junk first.flac", WithJunkBefore(good)),
        write("06 crc.flac", FlipFrameCrc(good, good.FrameAt(1.2))),
        write("07 no streaminfo.flac", StreamInfoAsPadding(good)),
        write("08 md5.flac", FlipStoredMd5(good)),
        write("09 cut.flac", CutAt(good, good.AudioStart())),
        write("10 header.flac", BreakFrameHeader(good, good.FrameAt(0.5))),
        write("11 good.flac", good.bytes),
        dir / "12 missing.fla",
    };

    std::vector<std::string> args = {VELLARK_CLI, "-j", "1"};
    args.insert(args.end(), paths.begin(), paths.end());
    const ProcessResult cli = RunProcess(args, [](pid_t, const std::string&) {});
    ASSERT_EQ(cli.status, 1) << cli.err;
    // The window adds why a file could not be opened, which the console says
    // on standard error instead.
    std::string expected = cli.out;
    static constexpr std::string_view kOpening = "ERROR_OPENING_FILE\n";
    for (size_t at = 0; (at = expected.find(kOpening, at)) != std::string::npos; at += kOpening.size())
        expected.insert(at + kOpening.size() - 1, " (No such file or directory)");

    for (const unsigned workers : {1u, 2u, 4u}) {
        RunControl control;
        for (const std::string& path : paths)
            control.Queue().Append(path);
        RecordingView view(control);
        control.Start();
        RunSettings settings;
        settings.workers = workers;
        TestRunThread(control, view, settings);

        EXPECT_EQ(view.Log() + "\n", expected) << workers << " workers";
    }
}

} // namespace
