#include "check/StreamCheck.h"
#include "CheckToEnd.h"
#include "DeepFile.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixtures;

namespace {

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

const FlacImage& UnknownLength()
{
    static const FlacImage image = [] {
        FlacImage cleared = StereoWithoutMd5();
        cleared.bytes = ClearTotalSamples(cleared);
        return cleared;
    }();
    return image;
}
const FlacImage& Ogg()
{
    static const FlacImage image = Encode({.ogg = true});
    return image;
}
const FlacImage& OggWithoutMd5()
{
    static const FlacImage image = Encode({.md5 = false, .ogg = true});
    return image;
}

constexpr const char* kEndOfStream = "FLAC__STREAM_DECODER_END_OF_STREAM";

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
    // The decoder ends a stream cut inside a frame without a report.
    {"cut_in_frame", [] { return CutAt(Stereo(), Stereo().FrameAt(2.5).offset + 100); }, 1, -1, kEndOfStream},
    {"cut_in_frame_md5_unset", [] { return CutAt(StereoWithoutMd5(), StereoWithoutMd5().FrameAt(2.5).offset + 100); },
     1, -1, kEndOfStream},
    // As a stream written to a pipe is: neither a length nor a signature.
    {"cut_in_frame_unknown_length", [] { return CutAt(UnknownLength(), UnknownLength().FrameAt(2.5).offset + 100); }, 1,
     -1, kEndOfStream},
    {"unknown_length_intact", [] { return UnknownLength().bytes; }, 1, 0, ""},
    {"partial_frame_after_metadata", [] { return CutAt(Stereo(), Stereo().AudioStart() + 100); }, 1, -1, kEndOfStream},
    {"cut_at_frame", [] { return CutAt(Stereo(), Stereo().FrameAt(2.5).offset); }, 1, -1, "ERROR_MD5_CHECK"},
    {"cut_at_frame_md5_unset", [] { return CutAt(StereoWithoutMd5(), StereoWithoutMd5().FrameAt(2.5).offset); }, 1, -1,
     "ERROR_TRUNCATED @ 0m 2s"},
    {"metadata_only", [] { return CutAt(Stereo(), Stereo().AudioStart()); }, 1, -1, "ERROR_MD5_CHECK"},
    {"metadata_only_md5_unset", [] { return CutAt(StereoWithoutMd5(), StereoWithoutMd5().AudioStart()); }, 1, -1,
     "ERROR_TRUNCATED"},
    {"junk_before", [] { return WithJunkBefore(Stereo()); }, 1, -1, "ERROR_LOST_SYNC"},
    {"junk_after", [] { return WithJunkAfter(Stereo()); }, 1, 0, ""},
    {"junk_after_md5_unset", [] { return WithJunkAfter(StereoWithoutMd5()); }, 1, 0, ""},
    // The head of a frame behind audio its signature verifies whole: junk
    // that looks like a cut frame.
    {"frame_head_after_verified_audio",
     [] {
         std::vector<uint8_t> bytes = Stereo().bytes;
         const auto head = Stereo().bytes.begin() + static_cast<std::ptrdiff_t>(Stereo().FrameAt(1.0).offset);
         bytes.insert(bytes.end(), head, head + 100);
         return bytes;
     },
     1, 0, ""},
    {"id3v1_after_md5_unset", [] { return WithId3v1(StereoWithoutMd5()); }, 1, 0, ""},
    // Junk is let off only where the audio before it is shown whole.
    {"junk_after_swapped_frames_md5_unset", [] { return WithJunkAfter(SwapFrames(StereoWithoutMd5(), 20)); }, 1, -1,
     "ERROR_LOST_SYNC @ 0m 5s"},
    // The decoder fills a lost frame with silence: the length still fits.
    {"junk_after_lost_frame_md5_unset", [] { return WithJunkAfter(WithoutFrame(StereoWithoutMd5(), 20)); }, 1, -1,
     "ERROR_LOST_SYNC @ 0m 5s"},
    {"junk_after_unknown_length", [] { return WithJunkAfter(UnknownLength()); }, 1, -1, "ERROR_LOST_SYNC @ 0m 5s"},
    {"junk_after_no_audio", [] { return WithJunkAfter(Encode({.seconds = 0})); }, 0, 0, "ERROR_METADATA_LAST_BLOCK"},
    // Ogg is told by its first bytes, and its pages by the container's own checks.
    {"ogg", [] { return Ogg().bytes; }, 1, 0, ""},
    {"ogg_md5_unset", [] { return OggWithoutMd5().bytes; }, 1, 0, ""},
    {"ogg_page_crc", [] { return FlipByteIn(OggWithoutMd5(), OggWithoutMd5().frames[3]); }, 1, -1,
     "ERROR_LOST_SYNC @ 0m 1s"},
    {"ogg_not_flac", [] { return OggOfAnotherCodec(Ogg()); }, 1, -1, "ERROR_LOST_SYNC"},
    {"ogg_cut_md5_unset", [] { return CutAt(OggWithoutMd5(), OggWithoutMd5().frames[3].offset + 100); }, 1, -1,
     kEndOfStream},
    {"ogg_cut_at_page", [] { return CutAt(OggWithoutMd5(), OggWithoutMd5().frames[3].offset); }, 1, -1, kEndOfStream},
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
        EXPECT_EQ(check.TotalSamples(), image.totalSamples);
        std::vector<unsigned> blocks;
        int r;
        while ((r = check.Step()) > 0)
            blocks.push_back(static_cast<unsigned>(r));
        EXPECT_EQ(r, 0) << check.Error();
        ASSERT_EQ(blocks.size(), image.frames.size());
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_EQ(blocks[i], image.frames[i].blockSize);
        EXPECT_EQ(check.SamplesDone(), static_cast<int64_t>(image.totalSamples));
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

// Anything but a regular file fails at once, as an unreadable file does: a
// FIFO would block the open and every read, a device never ends, and a folder
// is no stream. The check is judged by what it opened, links followed.
TEST(StreamCheck, OpensOnlyRegularFiles)
{
    TempDir dir;
    const std::string good = dir / "good.flac";
    WriteFile(good, Stereo().bytes);
    ASSERT_EQ(mkfifo((dir / "fifo.flac").c_str(), 0644), 0);
    std::filesystem::create_directory(dir / "folder.flac");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.flac");
    std::filesystem::create_symlink("/dev/urandom", dir / "urandom.flac");
    std::filesystem::create_symlink(dir / "fifo.flac", dir / "to-fifo.flac");
    std::filesystem::create_symlink(dir / "gone.flac", dir / "dangling.flac");
    std::filesystem::create_symlink(good, dir / "to-good.flac");
    const std::string unreadable = dir / "unreadable.flac";
    WriteFile(unreadable, Stereo().bytes);
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);

    std::vector<std::string> refused
        = {dir / "missing.flac", dir / "fifo.flac",     dir / "folder.flac", dir / "zero.flac", dir / "urandom.flac",
           dir / "to-fifo.flac", dir / "dangling.flac", "/dev/zero",         good + "/"};
    if (geteuid() != 0) // root reads any file
        refused.push_back(unreadable);

    CStreamCheck check; // one decoder for all, as in a run
    const size_t before = OpenDescriptors();
    for (const std::string& path : refused) {
        EXPECT_EQ(check.Open(path), 0) << path;
        EXPECT_EQ(check.Error(), "FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE") << path;
        EXPECT_FALSE(check.Stopped()) << path;
        EXPECT_EQ(OpenDescriptors(), before) << path;
    }
    const Verdict linked = Judge(check, dir / "to-good.flac");
    EXPECT_EQ(linked.opened, 1);
    EXPECT_EQ(linked.last, 0);
}

// The folder scan queues files at any depth with their full path text; the
// check opens them by it, however long.
TEST(StreamCheck, OpensAFileDeeperThanPathMax)
{
    TempDir dir;
    const std::string path = WriteDeepFile(dir.path(), PATH_MAX + 1000, "deep.flac", Stereo().bytes);
    CStreamCheck check;
    const Verdict verdict = Judge(check, path);
    EXPECT_EQ(verdict.opened, 1) << verdict.text;
    EXPECT_EQ(verdict.last, 0) << verdict.text;
    EXPECT_EQ(Judge(check, path + ".missing").text, "FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE");
}

// The library keeps a file's STREAMINFO in its decoder instance after the
// file, and would check a stream that has none against the kept signature.
// Every file must get the same verdict alone, first, and after any other;
// only the "@ 0m 0s" of an error before a file's first frame may differ, as
// it tells of the decoder, not of the file.
TEST(StreamCheck, VerdictDoesNotDependOnTheFileBefore)
{
    const FlacImage hiRes = Encode({.sampleRate = 48000, .channels = 1, .bitsPerSample = 24, .seconds = 2, .seed = 5});
    const FlacImage empty = Encode({.seconds = 0});
    FlacImage noInfo = Stereo();
    noInfo.bytes = StreamInfoAsPadding(noInfo);
    // Frames without "fLaC" and metadata, as picked up mid-broadcast: no
    // signature of their own to check.
    const std::vector<uint8_t> bare(Stereo().bytes.begin() + Stereo().AudioStart(), Stereo().bytes.end());
    const std::vector<uint8_t> crc = FlipFrameCrc(Stereo(), Stereo().FrameAt(2.5));
    const std::vector<uint8_t> bareCrc(crc.begin() + Stereo().AudioStart(), crc.end());
    struct File {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* verdict; // "" for a pass
    };
    const File files[] = {
        {"good", Stereo().bytes, ""},
        {"good_24_bit_mono", hiRes.bytes, ""},
        {"crc", FlipFrameCrc(Stereo(), Stereo().FrameAt(2.5)), "ERROR_FRAME_CRC_MISMATCH @ 0m 2s"},
        {"md5", FlipStoredMd5(Stereo()), "ERROR_MD5_CHECK"},
        {"truncated", CutAt(StereoWithoutMd5(), StereoWithoutMd5().FrameAt(2.5).offset), "ERROR_TRUNCATED @ 0m 2s"},
        {"no_streaminfo", noInfo.bytes, "ERROR_STREAMINFO_MISSING"},
        {"bare_frames", bare, ""},
        {"bare_frames_crc", bareCrc, "ERROR_FRAME_CRC_MISMATCH @ 0m 2s"},
        {"empty_stream", empty.bytes, ""},
        {"empty_stream_no_streaminfo", StreamInfoAsPadding(empty), "ERROR_STREAMINFO_MISSING"},
        {"junk", std::vector<uint8_t>(4096, 'x'), "ERROR_LOST_SYNC"},
        {"empty_file", {}, "FLAC__STREAM_DECODER_END_OF_STREAM"},
        {"unopenable", {}, "FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE"},
    };
    TempDir dir;
    std::vector<std::string> paths;
    for (const File& file : files) {
        paths.push_back(dir / file.name);
        if (std::string_view(file.name) != "unopenable")
            WriteFile(paths.back(), file.bytes);
    }
    // Pass or fail, and the text without a trailing "@ 0m 0s".
    auto verdictOf = [](CStreamCheck& check, const std::string& path) {
        const Verdict verdict = Judge(check, path);
        std::string text = verdict.text;
        if (text.ends_with(CStreamCheck::PositionText(0)))
            text.resize(text.size() - CStreamCheck::PositionText(0).size());
        return std::make_pair(verdict.opened == 1 && verdict.last == 0, text);
    };

    for (size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(files[i].name);
        CStreamCheck alone;
        const auto expected = std::make_pair(*files[i].verdict == '\0', std::string(files[i].verdict));
        EXPECT_EQ(verdictOf(alone, paths[i]), expected);
        CStreamCheck shared;
        for (size_t before = 0; before < std::size(files); ++before) {
            verdictOf(shared, paths[before]);
            EXPECT_EQ(verdictOf(shared, paths[i]), expected) << "after " << files[before].name;
        }
    }
}

} // namespace

namespace {

// Ogg FLAC as the encoder writes it and in the other layouts the decoder
// reads: without the mapping's header, and with each frame over two packets.
// None carries an MD5 signature, so the pages alone must show the damage.
struct OggLayoutCase {
    const char* name;
    std::function<FlacImage()> image;
};

const OggLayoutCase kOggLayouts[] = {
    {"encoder", [] { return OggWithoutMd5(); }},
    {"mapping_frame_in_two_packets", [] { return InOgg(StereoWithoutMd5(), {.packetsPerFrame = 2}); }},
    {"older_layout", [] { return InOgg(StereoWithoutMd5(), {.mappingHeader = false}); }},
    {"older_layout_frame_in_two_packets",
     [] { return InOgg(StereoWithoutMd5(), {.mappingHeader = false, .packetsPerFrame = 2}); }},
};

void PrintTo(const OggLayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<uint8_t> InsertAt(const FlacImage& image, size_t offset, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out = image.bytes;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin(), bytes.end());
    return out;
}

class OggLayouts : public testing::TestWithParam<OggLayoutCase> { };

// Each damage to the pages fails in both modes, placed where the audio of the
// intact pages before it ends; tags after the last page are let off.
TEST_P(OggLayouts, PageDamageFailsWhereTheDecodingReachesIt)
{
    const FlacImage image = GetParam().image();
    ASSERT_GT(image.frames.size(), 6u);
    const FrameInfo& page = image.frames[5];
    const std::string at = CStreamCheck::PositionText(static_cast<int64_t>(page.firstSample / 44100));
    // A copy of the page put before it: the copy comes in sequence, the page repeats it.
    const std::string after
        = CStreamCheck::PositionText(static_cast<int64_t>((page.firstSample + page.blockSize) / 44100));
    const std::vector<uint8_t> pageBytes(image.bytes.begin() + static_cast<std::ptrdiff_t>(page.offset),
                                         image.bytes.begin() + static_cast<std::ptrdiff_t>(page.offset + page.size));
    const struct {
        const char* damage;
        std::vector<uint8_t> bytes;
        const char* plain;
        const char* strict;
        std::string suffix;
    } rows[] = {
        {"intact", image.bytes, "OK", "OK_UNVERIFIED", ""},
        {"lost_page", WithoutFrame(image, 5), "ERROR_LOST_SYNC", "ERROR_LOST_SYNC", at},
        {"page_crc", FlipByteIn(image, page), "ERROR_LOST_SYNC", "ERROR_LOST_SYNC", at},
        {"junk_between_pages", InsertAt(image, page.offset, std::vector<uint8_t>(300, 'x')), "ERROR_LOST_SYNC",
         "ERROR_LOST_SYNC", at},
        {"repeated_page", InsertAt(image, page.offset, pageBytes), "ERROR_LOST_SYNC", "ERROR_LOST_SYNC", after},
        {"id3v1_after", WithId3v1(image), "OK", "OK_UNVERIFIED", ""},
        {"junk_after_lost_page", WithJunkAfter(WithoutFrame(image, 5)), "ERROR_LOST_SYNC", "ERROR_LOST_SYNC", at},
    };
    TempDir dir;
    const std::string path = dir / "file.oga";
    CStreamCheck plain;
    CStreamCheck strict;
    strict.SetStrict(true);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.damage);
        WriteFile(path, row.bytes);
        const Verdict judged = Judge(plain, path);
        EXPECT_EQ(judged.text.empty() ? "OK" : judged.text, row.plain + row.suffix);
        const Verdict judgedStrict = Judge(strict, path);
        EXPECT_EQ(judgedStrict.last == 0 ? strict.PassedText() : judgedStrict.text, row.strict + row.suffix);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, OggLayouts, testing::ValuesIn(kOggLayouts),
                         [](const testing::TestParamInfo<OggLayoutCase>& info) {
                             return std::string(info.param.name);
                         });

// An ID3v1 tag after the last page of a stream whose signature verifies its
// audio, as after a native stream.
TEST(StreamCheck, Id3v1AfterOggWithVerifiedAudioPasses)
{
    TempDir dir;
    const std::string path = dir / "tagged.oga";
    WriteFile(path, WithId3v1(Ogg()));
    CStreamCheck check;
    EXPECT_EQ(Judge(check, path), (Verdict{1, 0, ""}));
}

} // namespace
