#include "CheckToEnd.h"
#include "check/ReadGate.h"
#include "check/StreamCheck.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <random>

using namespace fixtures;

namespace {

// The frame's CRC-16 (polynomial 0x8005, MSB first), so that a changed sample
// reaches the audio instead of failing the frame.
void Reseal(std::vector<uint8_t>& bytes, const FrameInfo& frame)
{
    uint16_t crc = 0;
    for (size_t i = frame.offset; i < frame.offset + frame.size - 2; ++i) {
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    bytes[frame.offset + frame.size - 2] = static_cast<uint8_t>(crc >> 8);
    bytes[frame.offset + frame.size - 1] = static_cast<uint8_t>(crc);
}

struct Shape {
    unsigned bits;
    unsigned channels;
    unsigned blockSize;
    double seconds;
};

// Every sample width the bytes of the signature know (1 to 4), widths that
// round up (12, 20), 1 to 8 channels, and frames of up to 65535 samples of 8
// channels, larger than the ring holds at first.
const Shape kShapes[] = {
    {8, 1, 4096, 1.0},  {12, 2, 4096, 1.0}, {16, 2, 4096, 1.0},  {16, 1, 1152, 1.0},
    {20, 3, 4096, 1.0}, {24, 2, 4608, 1.0}, {24, 6, 1152, 1.0},  {32, 2, 4096, 1.0},
    {16, 8, 4096, 1.0}, {32, 5, 2048, 0.5}, {24, 8, 65535, 3.5}, {16, 4, 192, 0.3},
};

// The same damaged files judged by one check that leaves the MD5 to the
// library and by one that computes it beside the decoder: pass or fail, Step's
// results and the error text must be the same for every file. Each check is
// reused from file to file, as in a run.
TEST(Md5Beside, GivesTheLibrarysVerdictOnDamagedFiles)
{
    TempDir dir;
    CStreamCheck library;
    CStreamCheck beside;
    beside.SetMd5Beside(true);
    size_t resealedMd5Failures = 0;
    unsigned seed = 0;
    for (const Shape& shape : kShapes) {
        std::mt19937 random(++seed);
        const AudioShape audio{.channels = shape.channels,
                               .bitsPerSample = shape.bits,
                               .blockSize = shape.blockSize,
                               .seconds = shape.seconds,
                               .seed = seed};
        const FlacImage image = Encode(audio);
        AudioShape unsigned_ = audio;
        unsigned_.md5 = false;
        const FlacImage noSignature = Encode(unsigned_);
        auto pick = [&](size_t from, size_t to) { return std::uniform_int_distribution<size_t>(from, to - 1)(random); };
        const FrameInfo& frame = image.frames[pick(0, image.frames.size())];

        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        files.emplace_back("intact", image.bytes);
        files.emplace_back("no_signature", noSignature.bytes);
        files.emplace_back("wrong_signature", FlipStoredMd5(image));
        for (int flip = 0; flip < 3; ++flip) {
            std::vector<uint8_t> bytes = image.bytes;
            // Past the longest frame header, before the CRC footer.
            bytes[frame.offset + pick(16, frame.size - 2)] ^= static_cast<uint8_t>(1u << pick(0, 8));
            files.emplace_back("audio_bit_flipped", bytes);
            Reseal(bytes, frame);
            files.emplace_back("audio_bit_flipped_crc_resealed", bytes);
        }
        files.emplace_back("cut_in_audio", CutAt(image, pick(image.AudioStart(), image.bytes.size())));
        files.emplace_back("cut_at_frame", CutAt(image, frame.offset));
        files.emplace_back("cut_no_signature",
                           CutAt(noSignature, pick(noSignature.AudioStart(), noSignature.bytes.size())));
        files.emplace_back("without_streaminfo", StreamInfoAsPadding(image));
        files.emplace_back("junk_after", WithJunkAfter(image));
        files.emplace_back("metadata_only", CutAt(image, image.AudioStart()));

        for (const auto& [name, bytes] : files) {
            SCOPED_TRACE(testing::Message() << shape.bits << " bits, " << shape.channels << " channels, blocks of "
                                            << shape.blockSize << ": " << name);
            const std::string path = dir / "file.flac";
            WriteFile(path, bytes);
            const Verdict expected = Judge(library, path);
            const Verdict got = Judge(beside, path);
            EXPECT_EQ(got, expected);
            EXPECT_FALSE(expected.beside);
            EXPECT_TRUE(got.beside);
            if (name == "intact" || name == "no_signature" || name == "junk_after") {
                EXPECT_EQ(got.last, 0) << got.text;
            }
            if (name == "wrong_signature") {
                EXPECT_EQ(got.text, "ERROR_MD5_CHECK");
            }
            if (name == "audio_bit_flipped_crc_resealed")
                resealedMd5Failures += got.text == "ERROR_MD5_CHECK";
        }
    }
    // Flips under a resealed CRC must have reached the digest, not only the
    // frame checks: most change a sample and nothing else.
    EXPECT_GE(resealedMd5Failures, std::size(kShapes));
}

// Refuses every read after the first few, as a cancelled run does.
class CountingGate final : public IReadGate {
public:
    explicit CountingGate(int reads)
        : m_left(reads)
    {
    }
    bool MayRead() override { return m_left-- > 0; }

private:
    int m_left;
};

// A file stopped part way leaves frames in the ring; the next file's digest
// must not include them, and a stop must not wait for them.
TEST(Md5Beside, AStoppedFileLeavesNothingForTheNext)
{
    const FlacImage image = Encode({.seconds = 30, .seed = 7});
    TempDir dir;
    const std::string good = dir / "good.flac";
    const std::string wrong = dir / "wrong.flac";
    WriteFile(good, image.bytes);
    WriteFile(wrong, FlipStoredMd5(image));
    ASSERT_GT(image.bytes.size(), 4 * CStreamCheck::kReadChunk);

    CStreamCheck check;
    check.SetMd5Beside(true);
    for (const int reads : {1, 2, 3}) {
        CountingGate gate(reads);
        check.SetReadGate(&gate);
        ASSERT_EQ(check.Open(good), 1);
        int r;
        while ((r = check.Step()) > 0) { }
        check.SetReadGate(nullptr);
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(check.Stopped());
        EXPECT_EQ(Judge(check, good), (Verdict{1, 0, "", true}));
        EXPECT_EQ(Judge(check, wrong), (Verdict{1, -1, "ERROR_MD5_CHECK", true}));
    }
    // And one abandoned part way without a stop, as Cancel between frames leaves it.
    ASSERT_EQ(check.Open(wrong), 1);
    ASSERT_GT(check.Step(), 0);
    EXPECT_EQ(Judge(check, good), (Verdict{1, 0, "", true}));
}

} // namespace
