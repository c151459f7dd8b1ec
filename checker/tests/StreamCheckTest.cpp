#include "check/StreamCheck.h"
#include "TempDir.h"
#include "fixtures/FlacFixtures.h"

#include <gtest/gtest.h>

#include <functional>

using namespace fixtures;

namespace {

struct Verdict {
    int opened;
    int last; // Step's final result, or 0 when Open failed
    std::string text;
};

Verdict Judge(CStreamCheck& check, const std::string& path)
{
    if (!check.Open(path))
        return {0, 0, check.m_strError};
    int r;
    while ((r = check.Step()) > 0) { }
    return {1, r, check.m_strError};
}

// 5 s of 44.1 kHz stereo in frames of 4096: the frame holding 2.5 s starts at 2.41 s.
const FlacImage& Stereo()
{
    static const FlacImage image = Encode({});
    return image;
}
const FlacImage& StereoWithoutMd5()
{
    static const FlacImage image = Encode({.md5 = false});
    return image;
}

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    int opened;
    int last;
    const char* text;
};

const Case kCases[] = {
    {"sound", [] { return Stereo().bytes; }, 1, 0, ""},
    {"crc_mid_file", [] { return FlipFrameCrc(Stereo(), Stereo().FrameAt(2.5)); }, 1, -1,
     "ERROR_FRAME_CRC_MISMATCH @ 0m 2s"},
    {"bad_header", [] { return BreakFrameHeader(Stereo(), Stereo().FrameAt(2.5)); }, 1, -1, "ERROR_BAD_HEADER @ 0m 2s"},
    {"md5_mismatch", [] { return FlipStoredMd5(Stereo()); }, 1, -1, "ERROR_MD5_CHECK"},
    {"md5_unset_intact", [] { return StereoWithoutMd5().bytes; }, 1, 0, ""},
    {"cut_in_frame", [] { return CutAt(Stereo(), Stereo().FrameAt(2.5).offset + 100); }, 1, -1, "ERROR_MD5_CHECK"},
    {"cut_in_frame_md5_unset", [] { return CutAt(StereoWithoutMd5(), StereoWithoutMd5().FrameAt(2.5).offset + 100); },
     1, -1, "ERROR_TRUNCATED @ 0m 2s"},
    {"cut_at_frame", [] { return CutAt(Stereo(), Stereo().FrameAt(2.5).offset); }, 1, -1, "ERROR_MD5_CHECK"},
    {"cut_at_frame_md5_unset", [] { return CutAt(StereoWithoutMd5(), StereoWithoutMd5().FrameAt(2.5).offset); }, 1, -1,
     "ERROR_TRUNCATED @ 0m 2s"},
    {"metadata_only", [] { return CutAt(Stereo(), Stereo().AudioStart()); }, 1, -1, "ERROR_MD5_CHECK"},
    {"metadata_only_md5_unset", [] { return CutAt(StereoWithoutMd5(), StereoWithoutMd5().AudioStart()); }, 1, -1,
     "ERROR_TRUNCATED"},
    {"junk_before", [] { return WithJunkBefore(Stereo()); }, 1, -1, "ERROR_LOST_SYNC"},
    {"junk_after", [] { return WithJunkAfter(Stereo()); }, 1, 0, ""},
    {"junk_after_md5_unset", [] { return WithJunkAfter(StereoWithoutMd5()); }, 1, 0, ""},
    {"id3v2_in_front", [] { return WithId3v2(Stereo()); }, 1, 0, ""},
    {"not_flac", [] { return std::vector<uint8_t>(4096, 'x'); }, 0, 0, "ERROR_LOST_SYNC"},
    {"empty", [] { return std::vector<uint8_t>{}; }, 0, 0, "FLAC__STREAM_DECODER_END_OF_STREAM"},
    // Nothing but the decoder's report tells that the last frame was dropped.
    {"crc_last_frame_no_md5_no_length",
     [] {
         FlacImage image = StereoWithoutMd5();
         image.bytes = ClearTotalSamples(image);
         return FlipFrameCrc(image, image.frames.back());
     },
     1, -1, "ERROR_FRAME_CRC_MISMATCH @ 0m 4s"},
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class StreamCheckCases : public testing::TestWithParam<Case> { };

TEST_P(StreamCheckCases, EndsWithItsText)
{
    const Case& c = GetParam();
    TempDir dir;
    const std::string path = dir / "file.flac";
    WriteFile(path, c.bytes());

    CStreamCheck check; // a fresh decoder: no sample rate left over from an earlier file
    const Verdict verdict = Judge(check, path);
    EXPECT_EQ(verdict.opened, c.opened);
    EXPECT_EQ(verdict.last, c.last);
    EXPECT_EQ(verdict.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamCheckCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(StreamCheck, MissingFileNamesTheLibrarysOpenError)
{
    TempDir dir;
    CStreamCheck check;
    EXPECT_EQ(check.Open(dir / "missing.flac"), 0);
    EXPECT_EQ(check.m_strError, "FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE");
}

// Every shape decodes frame by frame: Step hands back each frame's block size,
// then 0, and the totals agree.
TEST(StreamCheck, StepsThroughEveryShape)
{
    const AudioShape shapes[] = {
        {.seconds = 3},
        {.channels = 1, .seconds = 3},
        {.sampleRate = 48000, .bitsPerSample = 24, .blockSize = 1152, .seconds = 3},
        {.channels = 1, .bitsPerSample = 24, .blockSize = 1152, .seconds = 3},
    };
    TempDir dir;
    CStreamCheck check; // one decoder for all, as in a run
    for (const AudioShape& shape : shapes) {
        const FlacImage image = Encode(shape);
        const std::string path = dir / "shape.flac";
        WriteFile(path, image.bytes);
        ASSERT_EQ(check.Open(path), 1);
        EXPECT_EQ(check.m_totalSamples, image.totalSamples);
        std::vector<unsigned> blocks;
        int r;
        while ((r = check.Step()) > 0)
            blocks.push_back(static_cast<unsigned>(r));
        EXPECT_EQ(r, 0) << check.m_strError;
        ASSERT_EQ(blocks.size(), image.frames.size());
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i], image.frames[i].blockSize);
        EXPECT_EQ(check.m_samplesDone, static_cast<int64_t>(image.totalSamples));
    }
}

TEST(StreamCheck, PositionPastAMinuteReadsMinutesAndSeconds)
{
    const FlacImage image = Encode({.sampleRate = 8000, .channels = 1, .seconds = 70});
    TempDir dir;
    const std::string path = dir / "long.flac";
    WriteFile(path, FlipFrameCrc(image, image.FrameAt(62.5)));
    CStreamCheck check;
    EXPECT_EQ(Judge(check, path).text, "ERROR_FRAME_CRC_MISMATCH @ 1m 2s");
}

// The decoder is reused from file to file, and only finishing it between files
// keeps one file's trouble out of the next one's verdict.
TEST(StreamCheck, ReusedDecoderJudgesEachFileOnItsOwn)
{
    TempDir dir;
    const std::string good = dir / "good.flac";
    const std::string junk = dir / "junk.flac";
    const std::string notFlac = dir / "not.flac";
    WriteFile(good, Stereo().bytes);
    WriteFile(junk, WithJunkBefore(Stereo()));
    WriteFile(notFlac, std::vector<uint8_t>(100, 'x'));

    CStreamCheck check;
    EXPECT_EQ(Judge(check, dir / "missing.flac").opened, 0);
    const Verdict afterFailedOpen = Judge(check, good);
    EXPECT_EQ(afterFailedOpen.last, 0);
    EXPECT_EQ(afterFailedOpen.text, "");
    // A decoder that has read a frame still reports that file's sample rate.
    EXPECT_EQ(Judge(check, junk).text, "ERROR_LOST_SYNC @ 0m 0s");
    EXPECT_EQ(Judge(check, notFlac).text, "ERROR_LOST_SYNC @ 0m 0s");
    EXPECT_EQ(Judge(check, good).text, "");
}

size_t OpenDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(StreamCheck, DestroyingAnOpenCheckClosesTheFile)
{
    TempDir dir;
    const std::string path = dir / "open.flac";
    WriteFile(path, Stereo().bytes);
    const size_t before = OpenDescriptors();
    auto check = std::make_unique<CStreamCheck>();
    ASSERT_EQ(check->Open(path), 1);
    ASSERT_GT(check->Step(), 0);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    check.reset();
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
