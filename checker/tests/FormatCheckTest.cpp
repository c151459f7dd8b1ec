// Strict mode: each rule of the format that the check holds a stream to, shown
// by a small stream that breaks it, judged in one pass with the decoder.
#include "CheckToEnd.h"
#include "check/StreamCheck.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace fixtures;

namespace {

// The verdict as the log shows it.
std::string LogVerdict(CStreamCheck& check, const std::string& path)
{
    // Only a judgment that opened exactly one file and reports a zero `last` is shown as the
    // check's passed text. Any other outcome shows the verdict's own text, and each case's
    // expected string is compared against that.
    const Verdict verdict = Judge(check, path);
    return verdict.opened == 1 && verdict.last == 0 ? check.PassedText() : verdict.text;
}

// 2 s of 44.1 kHz stereo in frames of 4096, with an MD5 signature.
const FlacImage& Music()
{
    // The static local is encoded once, on first use, and every case reads it. Each case edits a
    // copy of the chain from `Blocks` and rebuilds bytes from it, so the shared image itself is
    // never changed.
    static const FlacImage image = Encode({.seconds = 2});
    return image;
}

std::string At(const FlacImage& image, size_t frame)
{
    // Integer division turns the frame's first sample into whole seconds. At 44.1 kHz with
    // 4096-sample frames, frame 5 starts at 20480 samples, and 20480 / 44100 gives 0, so it is
    // placed at 0 s. The text is appended directly to an error name in the expected verdicts.
    return CStreamCheck::PositionText(static_cast<int64_t>(image.frames[frame].firstSample / image.shape.sampleRate));
}

size_t LargestFrame()
{
    // `max_element` returns the first of several equally large frames, so ties resolve to the
    // earliest index.
    const auto& frames = Music().frames;
    return static_cast<size_t>(
        std::max_element(frames.begin(), frames.end(), [](auto& a, auto& b) { return a.size < b.size; })
        - frames.begin());
}

using Edit = std::function<void(std::vector<MetadataBlock>&)>;

// Music with its metadata chain edited.
std::vector<uint8_t> MusicWith(const Edit& edit)
{
    // The edit works on a copy of Music's chain. `WithBlocks` then joins the edited chain to
    // Music's unchanged frames.
    std::vector<MetadataBlock> blocks = Blocks(Music());
    edit(blocks);
    return WithBlocks(Music(), blocks);
}

Edit StreamInfo(StreamInfoField field, uint64_t value)
{
    // Block 0 is taken to be STREAMINFO, and its body is patched in place. Field and value are
    // captured by copy, so the edit outlives this call.
    return [=](std::vector<MetadataBlock>& blocks) { SetStreamInfo(blocks[0].body, field, value); };
}

Edit Append(uint8_t type, std::vector<uint8_t> body)
{
    // The body is captured by value, so the edit can be applied more than once. Each application
    // adds the block after every existing one.
    return [=](std::vector<MetadataBlock>& blocks) { blocks.push_back({type, body}); };
}

void Put32(std::vector<uint8_t>& out, uint32_t value, bool little = false)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (little ? 8 * i : 24 - 8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t value)
{
    // High word first, so the 64-bit value is big-endian throughout.
    Put32(out, static_cast<uint32_t>(value >> 32));
    Put32(out, static_cast<uint32_t>(value));
}

std::vector<uint8_t> VorbisComment(const std::vector<std::string>& fields, int countExtra = 0)
{
    // Vendor length, field count and field lengths are all little-endian, unlike the big-endian
    // FLAC metadata around them.
    std::vector<uint8_t> body;
    const std::string vendor = "fixture";
    Put32(body, static_cast<uint32_t>(vendor.size()), true);
    body.insert(body.end(), vendor.begin(), vendor.end());
    // `countExtra` inflates the stated count past the fields actually written. One field with
    // `countExtra` 9 states 10 while the body holds only 1.
    Put32(body, static_cast<uint32_t>(static_cast<int>(fields.size()) + countExtra), true);
    // Each field is a 4-byte length followed by its bytes. With the 7-byte vendor, the body is 4 +
    // 7 + 4 + Σ(4 + field length).
    for (const std::string& field : fields) {
        Put32(body, static_cast<uint32_t>(field.size()), true);
        body.insert(body.end(), field.begin(), field.end());
    }
    return body;
}

std::vector<uint8_t> Picture(const std::string& mime, uint32_t dataLength, size_t dataPresent)
{
    std::vector<uint8_t> body;
    // Big-endian layout: picture type 3, media type length and text, description length and text,
    // four zero 32-bit fields, the stated data length, then the data.
    Put32(body, 3);
    // This length occupies bytes 4–7, so byte 7 is its low byte. That is the byte a case
    // overwrites to state a media type running past the block.
    Put32(body, static_cast<uint32_t>(mime.size()));
    body.insert(body.end(), mime.begin(), mime.end());
    const std::string description = "cover";
    Put32(body, static_cast<uint32_t>(description.size()));
    body.insert(body.end(), description.begin(), description.end());
    for (int i = 0; i < 4; ++i)
        Put32(body, 0);
    Put32(body, dataLength);
    // `dataLength` is only stated, while `dataPresent` bytes of 0x5A are actually written. A
    // mismatch makes the data run past the block (1001 stated vs 1000 present) or leaves the block
    // longer than its contents (999 vs 1000).
    body.resize(body.size() + dataPresent, 0x5A);
    return body;
}

// One seek point serialises to 18 bytes: 8 for the sample, 8 for the offset, 2 for the sample
// count.
struct SeekPoint {
    uint64_t sample;
    uint64_t offset;
    uint32_t samples;
};
// All-ones sample number, as the RFC marks a placeholder point.
constexpr uint64_t kPlaceholder = ~uint64_t{0};

std::vector<uint8_t> SeekTable(const std::vector<SeekPoint>& points)
{
    std::vector<uint8_t> body;
    for (const SeekPoint& point : points) {
        Put64(body, point.sample);
        Put64(body, point.offset);
        // Only the low 16 bits of `samples` are written, high byte first.
        body.push_back(static_cast<uint8_t>(point.samples >> 8));
        body.push_back(static_cast<uint8_t>(point.samples));
    }
    return body;
}

// A point at a frame of Music, as an encoder writes it.
SeekPoint PointAt(size_t frame)
{
    const FrameInfo& info = Music().frames[frame];
    // The offset counts from the first frame rather than the file start, so the signature and
    // metadata are excluded.
    return {info.firstSample, info.offset - Music().AudioStart(), info.blockSize};
}

struct CueIndex {
    uint64_t offset;
    uint8_t number;
};
struct CueTrack {
    uint64_t offset;
    uint8_t number;
    std::vector<CueIndex> indexes;
};
struct CueSheet {
    // The defaults form a sheet the strict check accepts: a 13-character catalog, lead-in of
    // 88200, CD-DA flag set, track 1 at 0 with index 1, and lead-out track 170 at 88200 without
    // indexes.
    std::string catalog = "1234567890123";
    uint64_t leadIn = 88200;
    bool cdda = true;
    // For CD-DA the lead-out number is 170. Cases that replace it with 255 fail on a CD-DA sheet
    // but pass when `cdda` is false.
    std::vector<CueTrack> tracks = {{0, 1, {{0, 1}}}, {88200, 170, {}}};
    uint8_t reservedByte = 0;
};

std::vector<uint8_t> CueSheetBody(const CueSheet& sheet)
{
    std::vector<uint8_t> body(sheet.catalog.begin(), sheet.catalog.end());
    // The catalog is zero-padded to 128 bytes. A longer catalog would be truncated to 128.
    body.resize(128, 0);
    Put64(body, sheet.leadIn);
    // The CD-DA flag is the top bit of the byte that begins the reserved area.
    body.push_back(sheet.cdda ? 0x80 : 0);
    // That byte plus these 258 zero bytes form the reserved area. `reservedByte` lands in its
    // final byte, so setting it to 1 makes the reserved area non-zero.
    body.resize(body.size() + 258, 0);
    body[body.size() - 1] = sheet.reservedByte;
    // The track count is a single byte, so more than 255 tracks would wrap.
    body.push_back(static_cast<uint8_t>(sheet.tracks.size()));
    for (const CueTrack& track : sheet.tracks) {
        Put64(body, track.offset);
        body.push_back(track.number);
        // The 12-byte ISRC, 1 byte of type and pre-emphasis flags, and 13 reserved bytes, all
        // zero.
        body.resize(body.size() + 12 + 1 + 13, 0);
        body.push_back(static_cast<uint8_t>(track.indexes.size()));
        for (const CueIndex& index : track.indexes) {
            Put64(body, index.offset);
            body.push_back(index.number);
            // Each index is an 8-byte offset, a 1-byte number, and 3 reserved zero bytes, giving
            // 12 bytes.
            body.resize(body.size() + 3, 0);
        }
    }
    // The default sheet is 396 bytes of header, 48 for track 1 with its index, and 36 for the
    // lead-out: 480 in all.
    return body;
}

Edit WithCueSheet(const std::function<void(CueSheet&)>& change)
{
    // The sheet is built and changed once, when the edit is made, not each time the edit is
    // applied.
    CueSheet sheet;
    change(sheet);
    // Type 5 is the cue sheet block.
    return Append(5, CueSheetBody(sheet));
}

// Silent frames of 4096 samples, the last one shorter.
std::vector<FrameShape> Silence(size_t count = 4, uint32_t last = 1000)
{
    std::vector<FrameShape> shapes(count);
    // `back()` requires `count` to be at least one.
    shapes.back().blockSize = last;
    return shapes;
}

// One frame of the silence changed.
std::vector<uint8_t> SilenceWith(size_t frame, const std::function<void(FrameShape&)>& change)
{
    std::vector<FrameShape> shapes = Silence();
    change(shapes[frame]);
    // Only the stream's bytes are kept, so changes made through the shape cannot disturb the other
    // frames' defaults.
    return SilentStream(shapes).bytes;
}

// A rule that decides whether a decoder can read the stream at all: the
// verdict without strict checks is the same.
constexpr char kReadable[] = "as strict";

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    // The strict and plain strings are full log verdicts, including any " @ position" suffix.
    std::string strict;       // the verdict with strict checks
    std::string plain = "OK"; // and without; kReadable for the same
};

// Each case builds its bytes lazily, so bytes are built only when its test runs. The first case to
// run also triggers Music's one-time encode.
const Case kCases[] = {
    // Sound streams pass; without a signature they pass unverified.
    {"music", [] { return Music().bytes; }, "OK"},
    {"silence_without_md5", [] { return SilentStream(Silence()).bytes; }, "OK_UNVERIFIED"},
    {"variable_block_sizes",
     [] {
         // Every frame uses variable blocking with a different size, so a changing block size
         // alone must not be flagged.
         return SilentStream({{.blockSize = 1152, .variable = true},
                              {.blockSize = 4608, .variable = true},
                              {.blockSize = 576, .variable = true},
                              {.blockSize = 100, .variable = true}})
             .bytes;
     },
     "OK_UNVERIFIED"},
    {"sound_metadata",
     [] {
         return MusicWith([](std::vector<MetadataBlock>& blocks) {
             // Types 1, 2, 3, 5 and 6 in turn. The application block carries a 4-byte id and two
             // bytes of data. The seek table ends in two placeholders, which may only follow real
             // points.
             blocks.push_back({1, std::vector<uint8_t>(100, 0)});
             blocks.push_back({2, {'t', 'e', 's', 't', 1, 2}});
             blocks.push_back({3, SeekTable({PointAt(0), PointAt(3), {kPlaceholder, 0, 0}, {kPlaceholder, 0, 0}})});
             blocks.push_back({5, CueSheetBody({})});
             blocks.push_back({6, Picture("image/png", 1000, 1000)});
             // Block 1 is Music's Vorbis comment. Its fields include a value outside ASCII, and a
             // name with a space and a tilde, all of which the check accepts.
             blocks[1].body = VorbisComment({"TITLE=Dawn", "ARTIST=Ünël", "Odd name ~=x"});
         });
     },
     "OK"},
    // A stream joined at a frame: no metadata, numbers from where it starts.
    {"frames_only_joined_midway",
     [] {
         // Frame numbers start at 70, and the bytes keep only the frames from `AudioStart` on. The
         // stream therefore has no signature and no metadata, and starts mid-count.
         const FlacImage image = SilentStream({{.number = 70}, {.number = 71}, {.blockSize = 50, .number = 72}});
         return std::vector<uint8_t>(image.bytes.begin() + static_cast<std::ptrdiff_t>(image.AudioStart()),
                                     image.bytes.end());
     },
     "OK_UNVERIFIED"},

    // RFC 9639 8, 8.1: the metadata chain.
    {"streaminfo_missing", [] { return StreamInfoAsPadding(Music()); }, "ERROR_STREAMINFO_MISSING", kReadable},
    {"streaminfo_not_first", [] { return MusicWith([](auto& blocks) { std::swap(blocks[0], blocks[1]); }); },
     "ERROR_STREAMINFO_NOT_FIRST", kReadable},
    {"streaminfo_twice", [] { return MusicWith([](auto& blocks) { blocks.push_back(blocks[0]); }); },
     "ERROR_STREAMINFO_DUPLICATE", kReadable},
    {"streaminfo_length", [] { return MusicWith([](auto& blocks) { blocks[0].body.push_back(0); }); },
     "ERROR_METADATA_LENGTH", kReadable},
    {"type_reserved",
     [] {
         // Type 9 lies in the reserved range of block types.
         return MusicWith(Append(9, {1, 2, 3}));
     },
     "ERROR_METADATA_TYPE_RESERVED"},
    {"type_forbidden",
     [] {
         // Type 127 is the block type the format forbids.
         return MusicWith(Append(127, {1, 2, 3}));
     },
     "ERROR_METADATA_TYPE_FORBIDDEN"},
    {"no_block_flagged_last", [] { return MusicWith([](auto& blocks) { blocks.back().last = false; }); },
     "ERROR_METADATA_LAST_BLOCK", kReadable},
    {"flagged_last_too_early",
     [] {
         return MusicWith([](auto& blocks) {
             blocks.push_back({1, std::vector<uint8_t>(10, 0)});
             // The first block claims to end the chain while blocks still follow it.
             blocks[0].last = true;
         });
     },
     "ERROR_METADATA_LAST_BLOCK", kReadable},
    {"block_past_end",
     [] {
         std::vector<MetadataBlock> blocks = Blocks(Music());
         blocks.push_back({1, std::vector<uint8_t>(10, 0), 5000});
         // Frames are cleared, so the bytes end at the chain and nothing follows its last block.
         FlacImage none = Music();
         none.frames.clear();
         return WithBlocks(none, blocks);
     },
     "ERROR_METADATA_PAST_END", kReadable},
    {"signature_only",
     [] {
         // Just the four-byte signature: no block header follows it.
         return std::vector<uint8_t>{'f', 'L', 'a', 'C'};
     },
     "ERROR_METADATA_PAST_END", kReadable},
    {"signature_then_zeros",
     [] {
         std::vector<uint8_t> bytes(100000);
         // The first header after the signature is all zero, so it reads as a STREAMINFO that is
         // not last, with length 0. STREAMINFO must be 34 bytes long.
         std::copy_n("fLaC", 4, bytes.begin());
         return bytes;
     },
     "ERROR_METADATA_LENGTH", kReadable},
    // No frame comes to fail with the decoder's report of the junk.
    {"junk_before_empty_stream",
     [] {
         // 1000 bytes of junk precede a stream with no audio. The decoder's sync loss is therefore
         // the only thing left to report.
         std::vector<uint8_t> bytes(1000, 'x');
         const FlacImage empty = Encode({.seconds = 0});
         bytes.insert(bytes.end(), empty.bytes.begin(), empty.bytes.end());
         return bytes;
     },
     "ERROR_LOST_SYNC", kReadable},

    // RFC 9639 8.2: STREAMINFO's own fields, and against the frames.
    {"min_above_max", [] { return MusicWith(StreamInfo(StreamInfoField::MinBlockSize, 8192)); },
     "ERROR_STREAMINFO_MIN_BLOCKSIZE"},
    {"min_below_16", [] { return MusicWith(StreamInfo(StreamInfoField::MinBlockSize, 15)); },
     "ERROR_STREAMINFO_MIN_BLOCKSIZE"},
    {"bits_below_4", [] { return MusicWith(StreamInfo(StreamInfoField::Bits, 3)); }, "ERROR_STREAMINFO_BITS_PER_SAMPLE",
     kReadable},
    {"max_block_below_frames",
     [] {
         return MusicWith([](auto& blocks) {
             // The minimum is lowered to 1024 so min ≤ max still holds. Only the maximum of 4095
             // then falls short of Music's 4096-sample frames, which is found at the first frame.
             SetStreamInfo(blocks[0].body, StreamInfoField::MinBlockSize, 1024);
             SetStreamInfo(blocks[0].body, StreamInfoField::MaxBlockSize, 4095);
         });
     },
     "ERROR_STREAMINFO_MAX_BLOCKSIZE @ 0m 0s"},
    {"min_block_above_a_frame",
     [] {
         return MusicWith([](auto& blocks) {
             // The maximum is raised to 8192 so the 4097 minimum is consistent on its own. Only
             // the frames reveal the break.
             SetStreamInfo(blocks[0].body, StreamInfoField::MinBlockSize, 4097);
             SetStreamInfo(blocks[0].body, StreamInfoField::MaxBlockSize, 8192);
         });
     },
     "ERROR_STREAMINFO_MIN_BLOCKSIZE @ 0m 0s"},
    // The last frame may be shorter than the minimum.
    {"last_frame_short", [] { return SilentStream(Silence(3, 17)).bytes; }, "OK_UNVERIFIED"},
    {"max_frame_size_exceeded",
     [] { return MusicWith(StreamInfo(StreamInfoField::MaxFrameSize, Music().frames[LargestFrame()].size - 1)); },
     "ERROR_STREAMINFO_MAX_FRAMESIZE" + At(Music(), LargestFrame())},
    {"min_frame_size_undercut",
     [] {
         // Three frames: a default one, a mono 16-bit one, and a 20-sample last one.
         const FlacImage image = SilentStream({{}, {.channels = 1, .bitsPerSample = 16}, {.blockSize = 20}});
         std::vector<MetadataBlock> blocks = Blocks(image);
         // The minimum frame size is set one byte above the last frame's size, so at least that
         // frame undercuts it. The plain verdict is "OK", so only strict checking looks at it.
         SetStreamInfo(blocks[0].body, StreamInfoField::MinFrameSize, image.frames[2].size + 1);
         return WithBlocks(image, blocks);
     },
     "ERROR_STREAMINFO_MIN_FRAMESIZE @ 0m 0s", "OK"},
    {"sample_rate", [] { return MusicWith(StreamInfo(StreamInfoField::SampleRate, 48000)); },
     "ERROR_STREAMINFO_SAMPLE_RATE @ 0m 0s", kReadable},
    {"channels", [] { return MusicWith(StreamInfo(StreamInfoField::Channels, 5)); },
     "ERROR_STREAMINFO_CHANNELS @ 0m 0s", kReadable},
    {"bits", [] { return MusicWith(StreamInfo(StreamInfoField::Bits, 24)); },
     "ERROR_STREAMINFO_BITS_PER_SAMPLE @ 0m 0s", kReadable},
    {"more_samples_than_stated",
     [] { return MusicWith(StreamInfo(StreamInfoField::Total, Music().frames[5].firstSample + 1)); },
     "ERROR_STREAMINFO_TOTAL_SAMPLES" + At(Music(), 5)},
    // Fewer samples than stated keeps its old name.
    {"fewer_samples_than_stated", [] { return MusicWith(StreamInfo(StreamInfoField::Total, 88201)); },
     "ERROR_TRUNCATED @ 0m 2s", "ERROR_TRUNCATED @ 0m 2s"},

    // RFC 9639 9: a valid change of format mid-stream, and a STREAMINFO that
    // does not describe the start.
    {"channels_change_midstream", [] { return SilenceWith(2, [](FrameShape& shape) { shape.channels = 2; }); },
     "OK_UNVERIFIED"},
    {"bits_and_rate_change_midstream",
     [] {
         // Frame 1 changes bit depth and sample rate together.
         return SilenceWith(1, [](FrameShape& shape) {
             shape.bitsPerSample = 24;
             shape.sampleRate = 48000;
         });
     },
     "OK_UNVERIFIED"},
    {"first_frame_differs",
     [] {
         std::vector<FrameShape> shapes = Silence();
         // The first two frames are 24-bit and the rest keep the default. STREAMINFO's 16 then
         // matches only the later frames, so the mismatch is placed at the start.
         for (size_t i = 0; i < 2; ++i)
             shapes[i].bitsPerSample = 24;
         FlacImage image = SilentStream(shapes);
         std::vector<MetadataBlock> blocks = Blocks(image);
         SetStreamInfo(blocks[0].body, StreamInfoField::Bits, 16); // describes only the end
         return WithBlocks(image, blocks);
     },
     "ERROR_STREAMINFO_BITS_PER_SAMPLE @ 0m 0s", kReadable},

    // RFC 9639 9.1, 9.1.5, 9.1.6: the frames themselves.
    {"block_size_65536",
     [] {
         const FlacImage image = SilentStream({{}, {.blockSize = 65536}, {}, {.blockSize = 100}});
         std::vector<MetadataBlock> blocks = Blocks(image);
         // The STREAMINFO field is 16 bits wide, so 65535 is its largest value. This keeps the
         // 65536-sample frame as the only fault.
         SetStreamInfo(blocks[0].body, StreamInfoField::MaxBlockSize, 65535); // as near as it can state
         return WithBlocks(image, blocks);
     },
     "ERROR_FRAME_BLOCKSIZE_65536 @ 0m 0s"},
    {"block_size_below_16_not_last", [] { return SilenceWith(1, [](FrameShape& shape) { shape.blockSize = 15; }); },
     "ERROR_FRAME_BLOCKSIZE_SMALL @ 0m 0s"},
    {"block_size_below_16_last", [] { return SilentStream(Silence(3, 1)).bytes; }, "OK_UNVERIFIED"},
    {"frame_number_gap", [] { return SilenceWith(2, [](FrameShape& shape) { shape.number = 3; }); },
     "ERROR_FRAME_NUMBER @ 0m 0s"},
    {"frame_number_repeat", [] { return SilenceWith(3, [](FrameShape& shape) { shape.number = 2; }); },
     "ERROR_FRAME_NUMBER @ 0m 0s"},
    {"sample_number_gap",
     [] {
         std::vector<FrameShape> shapes = Silence();
         // With variable blocking, frames carry sample numbers instead of frame numbers. After two
         // 4096-sample frames, frame 2 should start at 8192, so 8193 leaves a one-sample gap.
         for (FrameShape& shape : shapes)
             shape.variable = true;
         shapes[2].number = 4096 * 2 + 1;
         return SilentStream(shapes).bytes;
     },
     "ERROR_SAMPLE_NUMBER @ 0m 0s"},
    {"blocking_strategy_changes", [] { return SilenceWith(2, [](FrameShape& shape) { shape.variable = true; }); },
     "ERROR_BLOCKING_STRATEGY @ 0m 0s"},

    // RFC 9639 8.3, 8.4: padding and application blocks.
    {"padding_not_zero",
     [] {
         return MusicWith([](auto& blocks) {
             blocks.push_back({1, std::vector<uint8_t>(50, 0)});
             // Only the final byte of the 50-byte padding is non-zero.
             blocks.back().body[49] = 1;
         });
     },
     "ERROR_PADDING_NOT_ZERO"},
    // The decoder fails inside the block; the finding names why.
    {"application_without_id",
     [] {
         // Two bytes cannot hold the 4-byte application id.
         return MusicWith(Append(2, {'a', 'b'}));
     },
     "ERROR_METADATA_LENGTH", kReadable},

    // RFC 9639 8.5, 8.5.1: the seek table.
    {"seektable_length", [] { return MusicWith(Append(3, std::vector<uint8_t>(17, 0))); }, "ERROR_METADATA_LENGTH"},
    {"seektable_unsorted",
     [] {
         return MusicWith(Append(3, SeekTable({PointAt(3), PointAt(0)})));
     },
     "ERROR_SEEKTABLE_ORDER"},
    {"seektable_repeated_sample",
     [] {
         return MusicWith(Append(3, SeekTable({PointAt(2), PointAt(2)})));
     },
     "ERROR_SEEKTABLE_ORDER"},
    {"seektable_placeholder_first",
     [] {
         // A placeholder may only come after the real points, never before them.
         return MusicWith(Append(3, SeekTable({{kPlaceholder, 0, 0}, PointAt(0)})));
     },
     "ERROR_SEEKTABLE_PLACEHOLDER"},
    {"seektable_twice",
     [] {
         return MusicWith([](auto& blocks) {
             blocks.push_back({3, SeekTable({PointAt(0)})});
             blocks.push_back({3, SeekTable({PointAt(1)})});
         });
     },
     "ERROR_SEEKTABLE_DUPLICATE"},
    {"seek_point_off_its_frame",
     [] {
         SeekPoint point = PointAt(4);
         // One byte past frame 4's start lands on no frame. The finding is placed at frame 4's
         // time.
         point.offset += 1;
         return MusicWith(Append(3, SeekTable({PointAt(1), point})));
     },
     "ERROR_SEEKTABLE_POINT" + At(Music(), 4)},
    {"seek_point_wrong_sample",
     [] {
         SeekPoint point = PointAt(4);
         // The offset still points at frame 4, but the stated sample no longer matches the first
         // sample of that frame.
         point.sample += 1;
         return MusicWith(Append(3, SeekTable({point})));
     },
     "ERROR_SEEKTABLE_POINT" + At(Music(), 4)},
    {"seek_point_past_the_audio",
     [] {
         SeekPoint point = PointAt(3);
         // Offsets count from the first frame, so the whole file's size points beyond the last
         // byte. The verdict carries no position here.
         point.offset = Music().bytes.size();
         return MusicWith(Append(3, SeekTable({point})));
     },
     "ERROR_SEEKTABLE_POINT"},

    // RFC 9639 8.6: the Vorbis comment.
    {"vorbis_count_past_block",
     [] { return MusicWith([](auto& blocks) { blocks[1].body = VorbisComment({"TITLE=x"}, 9); }); },
     "ERROR_VORBIS_COMMENT_LENGTH", kReadable},
    {"vorbis_vendor_past_block",
     [] {
         return MusicWith([](auto& blocks) {
             blocks[1].body = VorbisComment({});
             // Byte 0 is the low byte of the little-endian vendor length, so the vendor claims 200
             // bytes in a much shorter block.
             blocks[1].body[0] = 200;
         });
     },
     "ERROR_VORBIS_COMMENT_LENGTH", kReadable},
    {"vorbis_block_longer",
     [] {
         return MusicWith([](auto& blocks) {
             blocks[1].body = VorbisComment({"TITLE=x"});
             // One byte is left over after the last declared field.
             blocks[1].body.push_back(0);
         });
     },
     "ERROR_METADATA_LENGTH"},
    {"vorbis_name_without_equals",
     [] { return MusicWith([](auto& blocks) { blocks[1].body = VorbisComment({"TITLE x"}); }); },
     "ERROR_VORBIS_COMMENT_NAME"},
    {"vorbis_name_not_ascii",
     [] { return MusicWith([](auto& blocks) { blocks[1].body = VorbisComment({"TÏTLE=x"}); }); },
     "ERROR_VORBIS_COMMENT_NAME"},
    {"vorbis_name_control",
     [] { return MusicWith([](auto& blocks) { blocks[1].body = VorbisComment({"TI\x7FLE=x"}); }); },
     "ERROR_VORBIS_COMMENT_NAME"},
    {"vorbis_twice", [] { return MusicWith([](auto& blocks) { blocks.push_back(blocks[1]); }); },
     "ERROR_VORBIS_COMMENT_DUPLICATE"},

    // RFC 9639 8.8: the picture.
    {"picture_data_past_block", [] { return MusicWith(Append(6, Picture("image/png", 1001, 1000))); },
     "ERROR_PICTURE_LENGTH", kReadable},
    {"picture_mime_past_block",
     [] {
         std::vector<uint8_t> body = Picture("image/png", 10, 10);
         // Byte 7 is the low byte of the big-endian media type length.
         body[7] = 200; // the media type's length
         return MusicWith(Append(6, body));
     },
     "ERROR_PICTURE_LENGTH", kReadable},
    {"picture_block_longer", [] { return MusicWith(Append(6, Picture("image/png", 999, 1000))); },
     "ERROR_METADATA_LENGTH"},
    {"picture_mime_not_printable", [] { return MusicWith(Append(6, Picture("image/\x01png", 10, 10))); },
     "ERROR_PICTURE_MIME"},

    // RFC 9639 8.7, 8.7.1, 8.7.1.1: the cue sheet.
    {"cuesheet_non_cdda",
     [] {
         return MusicWith(WithCueSheet([](CueSheet& s) {
             // Without CD-DA, a lead-in of 0, offsets off the 588-sample grid, an index 0 before
             // index 1, and a lead-out of 255 are all accepted.
             s.cdda = false;
             s.leadIn = 0;
             s.tracks = {{10, 7, {{0, 0}, {5, 1}}}, {1000, 255, {}}};
         }));
     },
     "OK"},
    {"cuesheet_catalog", [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.catalog = "12\t45"; })); },
     "ERROR_CUESHEET_CATALOG"},
    {"cuesheet_reserved", [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.reservedByte = 1; })); },
     "ERROR_CUESHEET_RESERVED"},
    {"cuesheet_lead_in", [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.leadIn = 588; })); },
     "ERROR_CUESHEET_LEAD_IN"},
    {"cuesheet_no_tracks", [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.tracks = {}; })); },
     "ERROR_CUESHEET_TRACK"},
    {"cuesheet_lead_out_number",
     [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.tracks.back().number = 255; })); }, "ERROR_CUESHEET_TRACK"},
    {"cuesheet_track_number_twice",
     [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.tracks.insert(s.tracks.begin(), s.tracks.front()); })); },
     "ERROR_CUESHEET_TRACK"},
    {"cuesheet_track_without_index",
     [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.tracks.front().indexes = {}; })); },
     "ERROR_CUESHEET_TRACK"},
    {"cuesheet_index_skips",
     [] { return MusicWith(WithCueSheet([](CueSheet& s) {
              // Index numbers jump from 0 to 2.
              s.tracks.front().indexes = {{0, 0}, {588, 2}};
          })); },
     "ERROR_CUESHEET_INDEX"},
    {"cuesheet_cdda_offset", [] { return MusicWith(WithCueSheet([](CueSheet& s) { s.tracks.back().offset = 1000; })); },
     "ERROR_CUESHEET_OFFSET"},
    {"cuesheet_tracks_past_block",
     [] {
         std::vector<uint8_t> body = CueSheetBody({});
         // The default sheet ends with the 36-byte lead-out, so cutting 10 bytes leaves the stated
         // tracks running past the block.
         body.resize(body.size() - 10); // the lead-out cut short
         return MusicWith(Append(5, body));
     },
     "ERROR_CUESHEET_LENGTH", kReadable},

    // What the decoder reports outranks what it has not reached yet: the
    // damaged frame comes before the frame numbering goes wrong.
    {"decoder_error_first",
     [] {
         // Frame 4's number is broken and frame 2's CRC is flipped. The decoder meets the CRC
         // failure first, so both modes report it.
         std::vector<FrameShape> shapes = Silence(6);
         shapes[4].number = 9;
         FlacImage image = SilentStream(shapes);
         return FlipFrameCrc(image, image.frames[2]);
     },
     "ERROR_FRAME_CRC_MISMATCH @ 0m 0s", "ERROR_FRAME_CRC_MISMATCH @ 0m 0s"},
    {"finding_first",
     [] {
         FlacImage image = SilentStream(Silence(6));
         std::vector<MetadataBlock> blocks = Blocks(image);
         // A total of 4097 is exceeded during the second 4096-sample frame, before the flipped CRC
         // at frame 4. Strict mode reports the total, while plain mode reaches only the CRC.
         SetStreamInfo(blocks[0].body, StreamInfoField::Total, 4097);
         // The edit keeps the chain's length, so the frame offsets recorded in `image` still hold
         // for the new bytes.
         image.bytes = WithBlocks(image, blocks);
         return FlipFrameCrc(image, image.frames[4]);
     },
     "ERROR_STREAMINFO_TOTAL_SAMPLES @ 0m 0s", "ERROR_FRAME_CRC_MISMATCH @ 0m 0s"},
    {"md5_before_end_findings",
     [] {
         SeekPoint point = PointAt(3);
         point.offset = Music().bytes.size();
         std::vector<uint8_t> bytes = MusicWith(Append(3, SeekTable({point})));
         // Offset 8 skips the signature and the first block header. Offset 18 inside STREAMINFO is
         // the first signature byte. Its mismatch must outrank the seek point past the audio in
         // both modes.
         bytes[8 + 18] ^= 0xFF; // the stored signature
         return bytes;
     },
     "ERROR_MD5_CHECK", "ERROR_MD5_CHECK"},
};

// Names the case in test output instead of printing the struct's bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class FormatCheckCases : public testing::TestWithParam<Case> { };

TEST_P(FormatCheckCases, StrictAndPlainVerdicts)
{
    const Case& c = GetParam();
    // Each case gets a fresh directory, so one case's file never meets another's.
    TempDir dir;
    const std::string path = dir / "file.flac";
    WriteFile(path, c.bytes());

    // Separate checks per mode, so strict settings cannot colour the plain verdict.
    CStreamCheck strict;
    strict.SetStrict(true);
    EXPECT_EQ(LogVerdict(strict, path), c.strict);
    CStreamCheck plain;
    // `kReadable` stands for "same as strict". Otherwise the case's own plain verdict is expected.
    EXPECT_EQ(LogVerdict(plain, path), c.plain == kReadable ? c.strict : c.plain);
}

// Test names come from the case names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rules, FormatCheckCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A finding at a frame says where, as a decoder's report does.
TEST(FormatCheck, FindingAtAFramePlacesTheError)
{
    TempDir dir;
    const std::string path = dir / "file.flac";
    // Frame 10 starts at 40960 samples, and the total is crossed five samples into it.
    WriteFile(path, MusicWith(StreamInfo(StreamInfoField::Total, Music().frames[10].firstSample + 5)));
    CStreamCheck check;
    check.SetStrict(true);
    EXPECT_EQ(LogVerdict(check, path), "ERROR_STREAMINFO_TOTAL_SAMPLES" + At(Music(), 10));
    // The sample points at the first sample of the frame where the finding arose, not at the
    // crossing inside it.
    EXPECT_EQ(check.ErrorSample(), static_cast<int64_t>(Music().frames[10].firstSample));
    EXPECT_EQ(check.ErrorSampleRate(), 44100u);
}

// One check serves a run: strict state never leaks from one file into the next.
TEST(FormatCheck, EachFileIsJudgedOnItsOwn)
{
    TempDir dir;
    const std::string bad = dir / "bad.flac";
    const std::string good = dir / "good.flac";
    const std::string unsigned_ = dir / "unsigned.flac";
    WriteFile(bad, StreamInfoAsPadding(Music()));
    WriteFile(good, Music().bytes);
    WriteFile(unsigned_, SilentStream(Silence()).bytes);
    CStreamCheck check;
    check.SetStrict(true);
    // The run goes twice so that a pass following a failure, and a failure following a pass, are
    // both covered in either order.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(LogVerdict(check, bad), "ERROR_STREAMINFO_MISSING");
        EXPECT_EQ(LogVerdict(check, good), "OK");
        EXPECT_EQ(LogVerdict(check, unsigned_), "OK_UNVERIFIED");
    }
}

// Hostile metadata: lengths and counts at their largest, blocks cut anywhere.
// Every cut is judged, none crashes or reads past what the file holds.
TEST(FormatCheck, CutsAndHugeLengthsAreJudged)
{
    std::vector<uint8_t> hostile = MusicWith([](std::vector<MetadataBlock>& blocks) {
        blocks[1].body = VorbisComment({"A=b"});
        // The last field is "A=b": 4 length bytes and 3 characters occupy the final 7 bytes.
        // Filling the 4 length bytes with 0xFF states a length of 0xFFFFFFFF.
        std::memset(blocks[1].body.data() + blocks[1].body.size() - 7, 0xFF, 4); // field length 4 GiB
        // The picture also states 0xFFFFFFFF bytes of data while holding 10. The earlier Vorbis
        // finding is the one reported.
        blocks.push_back({6, Picture("image/png", 0xFFFFFFFF, 10)});
        blocks.push_back({5, CueSheetBody({})});
        blocks.push_back({3, SeekTable({PointAt(0)})});
    });
    TempDir dir;
    const std::string path = dir / "cut.flac";
    CStreamCheck check;
    check.SetStrict(true);
    WriteFile(path, hostile);
    EXPECT_EQ(LogVerdict(check, path), "ERROR_VORBIS_COMMENT_LENGTH");
    const std::vector<uint8_t> sound = MusicWith(Append(5, CueSheetBody({})));
    // Cuts of 0, 7, 14 and so on up to 1197 bytes fall across the signature, every block header,
    // and the cue sheet.
    for (size_t cut = 0; cut < 1200; cut += 7) {
        WriteFile(path, std::vector<uint8_t>(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut)));
        const std::string verdict = LogVerdict(check, path);
        // `rfind` at position 0 tests for a prefix, so no truncated file may be judged OK or
        // OK_UNVERIFIED.
        EXPECT_NE(verdict.rfind("OK", 0), 0u) << cut;
    }
}

} // namespace
