#include "FormatCheck.h"

#include "ByteOrder.h"

#include <algorithm>
#include <bitset>

// Each rule cites the section of RFC 9639 that states it.

namespace {

using namespace metadata;

constexpr uint32_t kSeekPointLength = 18;
constexpr uint32_t kCueSheetHeadLength = 128 + 8 + 1 + 258 + 1;
constexpr uint32_t kCueTrackLength = 8 + 1 + 12 + 1 + 13 + 1;
constexpr uint32_t kCueIndexLength = 8 + 1 + 3;
constexpr uint64_t kPlaceholder = ~uint64_t{0};

bool Printable(uint8_t c)
{
    return c >= 0x20 && c <= 0x7E;
}

// The frame or sample number of a frame header (RFC 9639 9.1.5): UTF-8's
// scheme stretched to seven bytes. False when the bytes hold no such number.
bool CodedNumber(const uint8_t* p, size_t n, uint64_t& value)
{
    if (n == 0)
        return false;
    const uint8_t lead = p[0];
    size_t length = 1;
    if (lead < 0x80) {
        value = lead;
        return true;
    }
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    else if ((lead & 0xFC) == 0xF8)
        length = 5;
    else if ((lead & 0xFE) == 0xFC)
        length = 6;
    else if (lead == 0xFE)
        length = 7;
    else
        return false;
    if (n < length)
        return false;
    value = lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
        value = value << 6 | (p[i] & 0x3F);
    }
    return true;
}

// Reads fields of a block body without ever passing its end.
class BodyReader {
public:
    BodyReader(const std::vector<uint8_t>& body, uint64_t length)
        : m_body(body)
        , m_length(std::min<uint64_t>(length, body.size()))
    {
    }
    bool Has(uint64_t count) const { return count <= m_length - m_at; }
    const uint8_t* Take(uint64_t count)
    {
        const uint8_t* at = m_body.data() + m_at;
        m_at += count;
        return at;
    }
    uint64_t At() const { return m_at; }

private:
    const std::vector<uint8_t>& m_body;
    uint64_t m_length;
    uint64_t m_at = 0;
};

} // namespace

void CFormatCheck::Reset(Rules rules)
{
    *this = CFormatCheck();
    m_rules = rules;
}

std::optional<FormatFinding> CFormatCheck::Found(std::string name, std::optional<int64_t> sample)
{
    m_found = true;
    return FormatFinding{std::move(name), sample};
}

std::optional<FormatFinding> CFormatCheck::Review()
{
    return ReviewAll(false);
}

std::optional<FormatFinding> CFormatCheck::ReviewEnd()
{
    return ReviewAll(true);
}

std::optional<FormatFinding> CFormatCheck::ReviewAll(bool inputEnded)
{
    if (m_found)
        return std::nullopt;
    if (!m_metadataReviewed) {
        if (auto finding = ReviewMetadata(inputEnded))
            return finding;
        if (!m_metadataReviewed)
            return std::nullopt;
    }
    if (!m_chainEndReviewed) {
        if (auto finding = ReviewChainEnd(inputEnded))
            return finding;
        if (!m_chainEndReviewed)
            return std::nullopt;
    }
    for (const Frame& frame : m_record.Frames()) {
        if (auto finding = ReviewFrame(frame)) {
            m_record.DropFrames();
            return finding;
        }
    }
    m_record.DropFrames();
    if (!inputEnded || !All())
        return std::nullopt;
    return ReviewStreamEnd();
}

// What only the stream's end can tell, once everything else passed.
std::optional<FormatFinding> CFormatCheck::ReviewStreamEnd()
{
    // RFC 9639 8.2: block sizes are 16 to 65535.
    if (m_streamInfo && m_streamInfo->minBlockSize < 16)
        return Found("ERROR_STREAMINFO_MIN_BLOCKSIZE");
    if (m_streamInfo && m_streamInfo->maxBlockSize < 16)
        return Found("ERROR_STREAMINFO_MAX_BLOCKSIZE");
    // RFC 9639 8.5.1: every seek point names a frame of the stream.
    if (m_nextSeekPoint < m_seekPoints.size() && m_record.FramePlacesKnown())
        return Found("ERROR_SEEKTABLE_POINT");
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewMetadata(bool inputEnded)
{
    // Reviewed blocks are let go: a chain of countless tiny blocks holds no memory.
    for (; !m_record.Blocks().empty(); m_record.DropFirstBlock(), ++m_blocksReviewed) {
        const Block& block = m_record.Blocks().front();
        if (block.received < block.length && !inputEnded)
            return std::nullopt;
        // RFC 9639 8: the first block is STREAMINFO. Whether it is missing or
        // only late shows further on; nothing after a wrong first block counts.
        if (m_blocksReviewed == 0 && block.type != kStreamInfo)
            m_firstNotStreamInfo = true;
        if (m_firstNotStreamInfo) {
            if (block.type == kStreamInfo)
                return Found("ERROR_STREAMINFO_NOT_FIRST");
        } else if (auto finding = ReviewBlock(block)) {
            return finding;
        }
    }
    if (!m_record.ChainEnded() && !inputEnded)
        return std::nullopt;
    m_metadataReviewed = true;
    if (m_firstNotStreamInfo)
        return Found("ERROR_STREAMINFO_MISSING");
    // RFC 9639 8.1: the chain ends with a block flagged last, inside the file.
    if (m_record.Signature() && !m_record.ChainEnded())
        return Found("ERROR_METADATA_PAST_END");
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewBlock(const Block& block)
{
    // RFC 9639 8.1: type 127 is forbidden. Read as a block header, a frame's
    // sync code gives type 127, flagged last: the chain ran into the audio
    // because the block before was not flagged last.
    if (block.type == kForbiddenType) {
        const uint32_t syncRest = block.length >> 16;
        if (block.last && (syncRest == 0xF8 || syncRest == 0xF9))
            return Found("ERROR_METADATA_LAST_BLOCK");
        if (All())
            return Found("ERROR_METADATA_TYPE_FORBIDDEN");
    }
    // A decoder passes over a block of a type it does not know.
    if (block.type > kPicture && All())
        return Found("ERROR_METADATA_TYPE_RESERVED");
    // RFC 9639 8.1: the length is the body's, and the file holds it.
    if (block.received < block.length)
        return Found("ERROR_METADATA_PAST_END");
    switch (block.type) {
    case kStreamInfo:
        return ReviewStreamInfo(block);
    case kPadding:
        // RFC 9639 8.3: padding is zero bits.
        if (block.nonZero && All())
            return Found("ERROR_PADDING_NOT_ZERO");
        return std::nullopt;
    case kApplication:
        // RFC 9639 8.4: a 32-bit application ID at least.
        if (block.length < 4)
            return Found("ERROR_METADATA_LENGTH");
        return std::nullopt;
    case kSeekTable:
        return ReviewSeekTable(block);
    case kVorbisComment:
        return ReviewVorbisComment(block);
    case kCueSheet:
        return ReviewCueSheet(block);
    case kPicture:
        return ReviewPicture(block);
    default:
        return std::nullopt;
    }
}

std::optional<FormatFinding> CFormatCheck::ReviewStreamInfo(const Block& block)
{
    // RFC 9639 8.2: one STREAMINFO, of 34 bytes.
    if (m_streamInfo)
        return Found("ERROR_STREAMINFO_DUPLICATE");
    if (block.length != kStreamInfoLength)
        return Found("ERROR_METADATA_LENGTH");
    const uint8_t* p = block.body.data();
    StreamInfo info;
    info.minBlockSize = uint32_t{p[0]} << 8 | p[1];
    info.maxBlockSize = uint32_t{p[2]} << 8 | p[3];
    info.minFrameSize = uint32_t{p[4]} << 16 | uint32_t{p[5]} << 8 | p[6];
    info.maxFrameSize = uint32_t{p[7]} << 16 | uint32_t{p[8]} << 8 | p[9];
    const uint64_t packed = Big64(p + 10);
    info.sampleRate = static_cast<uint32_t>(packed >> 44);
    info.channels = static_cast<uint32_t>((packed >> 41) & 0x7) + 1;
    info.bitsPerSample = static_cast<uint32_t>((packed >> 36) & 0x1F) + 1;
    info.totalSamples = packed & ((uint64_t{1} << 36) - 1);
    // RFC 9639 8.2: the minimum block size not above the maximum; 4 to 32
    // bits per sample. Block sizes below 16 are judged at the end: they come
    // from frames that break the block size rules, which name the cause.
    if (info.minBlockSize > info.maxBlockSize && All())
        return Found("ERROR_STREAMINFO_MIN_BLOCKSIZE");
    if (info.bitsPerSample < 4)
        return Found("ERROR_STREAMINFO_BITS_PER_SAMPLE");
    m_streamInfo = info;
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewSeekTable(const Block& block)
{
    // RFC 9639 8.5: one seek table, of 18-byte points; 8.5.1: sorted by
    // sample number, unique, placeholders only at the end.
    // A seek table only speeds up seeking: a decoder reads the stream without it.
    if (!All())
        return std::nullopt;
    if (m_seekTableSeen)
        return Found("ERROR_SEEKTABLE_DUPLICATE");
    m_seekTableSeen = true;
    if (block.length % kSeekPointLength != 0)
        return Found("ERROR_METADATA_LENGTH");
    bool placeholderSeen = false;
    for (size_t at = 0; at < block.length; at += kSeekPointLength) {
        const uint8_t* p = block.body.data() + at;
        SeekPoint point{Big64(p), Big64(p + 8), uint32_t{p[16]} << 8 | p[17]};
        if (point.sample == kPlaceholder) {
            placeholderSeen = true;
            continue;
        }
        if (placeholderSeen)
            return Found("ERROR_SEEKTABLE_PLACEHOLDER");
        if (!m_seekPoints.empty() && point.sample <= m_seekPoints.back().sample)
            return Found("ERROR_SEEKTABLE_ORDER");
        m_seekPoints.push_back(point);
    }
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewVorbisComment(const Block& block)
{
    // RFC 9639 8.6: one Vorbis comment block; the vendor string and each
    // field come with a little-endian length, the fields with a count, and
    // all of it fills the block; a field is a name of printable ASCII other
    // than '=', then '=' and the value.
    if (m_vorbisCommentSeen && All())
        return Found("ERROR_VORBIS_COMMENT_DUPLICATE");
    m_vorbisCommentSeen = true;
    BodyReader reader(block.body, block.length);
    if (!reader.Has(4))
        return Found("ERROR_VORBIS_COMMENT_LENGTH");
    const uint32_t vendorLength = Little32(reader.Take(4));
    if (!reader.Has(uint64_t{vendorLength} + 4))
        return Found("ERROR_VORBIS_COMMENT_LENGTH");
    reader.Take(vendorLength);
    const uint32_t count = Little32(reader.Take(4));
    for (uint32_t i = 0; i < count; ++i) {
        if (!reader.Has(4))
            return Found("ERROR_VORBIS_COMMENT_LENGTH");
        const uint32_t length = Little32(reader.Take(4));
        if (!reader.Has(length))
            return Found("ERROR_VORBIS_COMMENT_LENGTH");
        const uint8_t* field = reader.Take(length);
        const uint8_t* equals = std::find(field, field + length, '=');
        if ((equals == field + length || !std::all_of(field, equals, Printable)) && All())
            return Found("ERROR_VORBIS_COMMENT_NAME");
    }
    // Bytes left over after the fields are passed over by a decoder.
    if (reader.At() != block.length && All())
        return Found("ERROR_METADATA_LENGTH");
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewCueSheet(const Block& block)
{
    // RFC 9639 8.7, 8.7.1 and 8.7.1.1. The lengths decide whether a decoder
    // can read the block; the rest are rules of its content.
    BodyReader reader(block.body, block.length);
    if (!reader.Has(kCueSheetHeadLength))
        return Found("ERROR_CUESHEET_LENGTH");
    const uint8_t* catalog = reader.Take(128);
    const uint64_t leadIn = Big64(reader.Take(8));
    const uint8_t flags = *reader.Take(1);
    const bool reservedZero = AllZero(reader.Take(258), 258);
    const unsigned tracks = *reader.Take(1);
    const bool cdda = (flags & 0x80) != 0;
    if (All()) {
        // Printable ASCII, right-padded with NUL.
        const uint8_t* nul = std::find(catalog, catalog + 128, 0);
        if (!std::all_of(catalog, nul, Printable) || !AllZero(nul, static_cast<size_t>(catalog + 128 - nul)))
            return Found("ERROR_CUESHEET_CATALOG");
        if ((flags & 0x7F) != 0 || !reservedZero)
            return Found("ERROR_CUESHEET_RESERVED");
        // A CD's lead-in is at least two seconds of 44.1 kHz audio.
        if (cdda && leadIn < 2 * 44100)
            return Found("ERROR_CUESHEET_LEAD_IN");
        // At least the lead-out track; a CD has at most 99 more.
        if (tracks == 0 || (cdda && tracks > 100))
            return Found("ERROR_CUESHEET_TRACK");
    }
    std::bitset<256> numbers;
    unsigned lastIndex = 0;
    for (unsigned t = 0; t < tracks; ++t) {
        if (!reader.Has(kCueTrackLength))
            return Found("ERROR_CUESHEET_LENGTH");
        const uint64_t offset = Big64(reader.Take(8));
        const unsigned number = *reader.Take(1);
        reader.Take(12); // ISRC
        const uint8_t trackFlags = *reader.Take(1);
        const bool trackReservedZero = AllZero(reader.Take(13), 13);
        const unsigned indexes = *reader.Take(1);
        const bool leadOut = t + 1 == tracks;
        if (All()) {
            if ((trackFlags & 0x3F) != 0 || !trackReservedZero)
                return Found("ERROR_CUESHEET_RESERVED");
            // Track numbers are unique and not 0; a CD numbers its tracks 1
            // to 99 and its lead-out 170, anything else numbers its lead-out 255.
            if (number == 0 || numbers.test(number))
                return Found("ERROR_CUESHEET_TRACK");
            numbers.set(number);
            if (leadOut ? number != (cdda ? 170u : 255u) : (cdda && number > 99))
                return Found("ERROR_CUESHEET_TRACK");
            // The lead-out has no index points, every other track one or more.
            if (leadOut ? indexes != 0 : (indexes == 0 || (cdda && indexes > 100)))
                return Found("ERROR_CUESHEET_TRACK");
            // On a CD, places fall on whole CD frames of 588 samples.
            if (cdda && offset % 588 != 0)
                return Found("ERROR_CUESHEET_OFFSET");
        }
        for (unsigned i = 0; i < indexes; ++i) {
            if (!reader.Has(kCueIndexLength))
                return Found("ERROR_CUESHEET_LENGTH");
            const uint64_t indexOffset = Big64(reader.Take(8));
            const unsigned indexNumber = *reader.Take(1);
            const bool indexReservedZero = AllZero(reader.Take(3), 3);
            if (!All())
                continue;
            if (!indexReservedZero)
                return Found("ERROR_CUESHEET_RESERVED");
            // The first index point is 0 or 1, each next one more by 1.
            if (i == 0 ? indexNumber > 1 : indexNumber != lastIndex + 1)
                return Found("ERROR_CUESHEET_INDEX");
            lastIndex = indexNumber;
            if (cdda && indexOffset % 588 != 0)
                return Found("ERROR_CUESHEET_OFFSET");
        }
    }
    if (reader.At() != block.length && All())
        return Found("ERROR_METADATA_LENGTH");
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewPicture(const Block& block)
{
    // RFC 9639 8.8: each length fits the block, and together they fill it;
    // the media type is printable ASCII.
    BodyReader reader(block.body, block.length);
    if (!reader.Has(8))
        return Found("ERROR_PICTURE_LENGTH");
    reader.Take(4); // picture type
    const uint32_t mimeLength = Big32(reader.Take(4));
    if (!reader.Has(uint64_t{mimeLength} + 4))
        return Found("ERROR_PICTURE_LENGTH");
    const uint8_t* mime = reader.Take(mimeLength);
    if (!std::all_of(mime, mime + mimeLength, Printable) && All())
        return Found("ERROR_PICTURE_MIME");
    const uint32_t descriptionLength = Big32(reader.Take(4));
    if (!reader.Has(uint64_t{descriptionLength} + 20))
        return Found("ERROR_PICTURE_LENGTH");
    reader.Take(descriptionLength + 16);
    const uint32_t dataLength = Big32(reader.Take(4));
    // The picture data itself was counted, not kept.
    const uint64_t end = reader.At() + dataLength;
    if (end > block.length)
        return Found("ERROR_PICTURE_LENGTH");
    if (end != block.length && All())
        return Found("ERROR_METADATA_LENGTH");
    return std::nullopt;
}

// RFC 9639 9: "Directly after the last metadata block, one or more frames
// follow": what comes after the block flagged last is a frame's sync code, or
// nothing at all in a stream without audio.
std::optional<FormatFinding> CFormatCheck::ReviewChainEnd(bool inputEnded)
{
    if (!m_record.Signature() || !m_record.ChainEnded()) {
        m_chainEndReviewed = true;
        return std::nullopt;
    }
    const bool delivered = !m_record.Frames().empty() && m_framesReviewed == 0;
    const CStreamRecord::HeaderBytes& header = delivered ? m_record.Frames().front().header : m_record.NextHeader();
    const uint8_t* bytes = header.bytes.data();
    const size_t length = header.length;
    if (length < 2 && !inputEnded && !delivered)
        return std::nullopt;
    m_chainEndReviewed = true;
    if (length == 0 && (inputEnded || delivered) && m_record.Fed() == m_record.AudioStart())
        return std::nullopt;
    if (length < 2 || bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8)
        return Found("ERROR_METADATA_LAST_BLOCK");
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewSmallFrame(const Frame& frame)
{
    // Only the last frame may be shorter: RFC 9639 9.1.6, below 16 samples;
    // 8.2, below the minimum block size.
    if (frame.facts.blockSize < 16)
        return Found("ERROR_FRAME_BLOCKSIZE_SMALL", frame.firstSample);
    if (m_streamInfo && frame.facts.blockSize < m_streamInfo->minBlockSize)
        return Found("ERROR_STREAMINFO_MIN_BLOCKSIZE", frame.firstSample);
    return std::nullopt;
}

// STREAMINFO is valid for the stream's start (RFC 9639 9): a decoder sets up
// its output by it, so the first frame must agree with it.
std::optional<FormatFinding> CFormatCheck::ReviewFirstFrame(const Frame& frame)
{
    if (!m_streamInfo || frame.index != 0)
        return std::nullopt;
    const StreamInfo& info = *m_streamInfo;
    const FrameFacts& facts = frame.facts;
    if (facts.sampleRate != info.sampleRate)
        return Found("ERROR_STREAMINFO_SAMPLE_RATE", frame.firstSample);
    if (facts.channels != info.channels)
        return Found("ERROR_STREAMINFO_CHANNELS", frame.firstSample);
    if (facts.bitsPerSample != info.bitsPerSample)
        return Found("ERROR_STREAMINFO_BITS_PER_SAMPLE", frame.firstSample);
    return std::nullopt;
}

std::optional<FormatFinding> CFormatCheck::ReviewFrame(const Frame& frame)
{
    // The frame before this one was not the last after all.
    if (m_previous && All()) {
        if (auto finding = ReviewSmallFrame(*m_previous))
            return finding;
    }
    m_previous = frame;
    ++m_framesReviewed;
    if (!All())
        return ReviewFirstFrame(frame);

    // RFC 9639 9.1.6: 65536 is not a block size STREAMINFO could state.
    if (frame.facts.blockSize > 65535)
        return Found("ERROR_FRAME_BLOCKSIZE_65536", frame.firstSample);
    if (auto finding = ReviewNumbering(frame))
        return finding;
    if (auto finding = ReviewStreamInfoBounds(frame))
        return finding;
    return ReviewSeekPoints(frame);
}

// The blocking strategy bit and the frame or sample number of the header.
std::optional<FormatFinding> CFormatCheck::ReviewNumbering(const Frame& frame)
{
    const uint8_t* header = frame.header.bytes.data();
    const size_t length = frame.header.length;
    const bool synced = length >= 5 && header[0] == 0xFF && (header[1] & 0xFE) == 0xF8;
    uint64_t number = 0;
    if (!synced || !CodedNumber(header + 4, length - 4, number))
        return std::nullopt;
    const int64_t at = frame.firstSample;
    // RFC 9639 9.1: the blocking strategy bit never changes.
    const int strategy = header[1] & 1;
    if (m_blockingStrategy < 0)
        m_blockingStrategy = strategy;
    else if (strategy != m_blockingStrategy)
        return Found("ERROR_BLOCKING_STRATEGY", at);
    // RFC 9639 9.1.5: a fixed block size stream counts its frames, a variable
    // one its samples, each without a gap or a repeat. Appendix B.1: before
    // the strategy bit, a variable stream (minimum and maximum block size
    // differ) had the bit clear and counted samples; its second frame tells
    // which count it keeps.
    if (m_numbering < 0) {
        if (strategy == 1)
            m_numbering = 1;
        else if (!m_streamInfo || m_streamInfo->minBlockSize == m_streamInfo->maxBlockSize)
            m_numbering = 0;
        else if (frame.index == 1)
            m_numbering = number == 1 ? 0 : 1;
    }
    // A stream without a signature was joined at some frame (RFC 9639 9:
    // frame headers stand alone to permit multicasting): it counts on from
    // its first frame's number, a whole stream from 0.
    const uint64_t count = m_numbering == 1 ? static_cast<uint64_t>(frame.firstSample) : frame.index;
    if (frame.index == 0)
        m_numberBase = m_record.Signature() ? 0 : number;
    if (number != m_numberBase + count)
        return Found(m_numbering == 1 ? "ERROR_SAMPLE_NUMBER" : "ERROR_FRAME_NUMBER", at);
    return std::nullopt;
}

// What STREAMINFO states about the stream, held against the frame.
std::optional<FormatFinding> CFormatCheck::ReviewStreamInfoBounds(const Frame& frame)
{
    if (!m_streamInfo)
        return std::nullopt;
    const StreamInfo& info = *m_streamInfo;
    const FrameFacts& facts = frame.facts;
    const int64_t at = frame.firstSample;
    // RFC 9639 8.2: every block within the maximum block size; the minimum is
    // judged once the frame is known not to be the last.
    if (facts.blockSize > info.maxBlockSize)
        return Found("ERROR_STREAMINFO_MAX_BLOCKSIZE", at);
    // RFC 9639 9: frames may change sample rate, channels and bit depth
    // mid-stream, and STREAMINFO is then "only valid for part of such an
    // audio stream". It is valid for its start: the first frame agrees with
    // it, and in a stream that never changes, so does every frame.
    if (auto finding = ReviewFirstFrame(frame))
        return finding;
    const bool described = facts.sampleRate == info.sampleRate && facts.channels == info.channels
        && facts.bitsPerSample == info.bitsPerSample;
    // Its frame sizes bound the frames of the part it describes.
    if (frame.startKnown && described) {
        const uint64_t size = facts.end - frame.start;
        if (info.minFrameSize != 0 && size < info.minFrameSize)
            return Found("ERROR_STREAMINFO_MIN_FRAMESIZE", at);
        if (info.maxFrameSize != 0 && size > info.maxFrameSize)
            return Found("ERROR_STREAMINFO_MAX_FRAMESIZE", at);
    }
    // RFC 9639 8.2: the stream holds the stated number of samples; fewer is
    // ERROR_TRUNCATED at the end, more shows at the frame that passes it.
    if (info.totalSamples != 0 && static_cast<uint64_t>(at) + facts.blockSize > info.totalSamples)
        return Found("ERROR_STREAMINFO_TOTAL_SAMPLES", at);
    return std::nullopt;
}

// RFC 9639 8.5.1: a seek point gives its frame's first sample, its offset from
// the first frame, and its block size.
std::optional<FormatFinding> CFormatCheck::ReviewSeekPoints(const Frame& frame)
{
    if (!frame.startKnown || !m_record.Signature())
        return std::nullopt;
    const uint64_t audioStart = m_record.AudioStart();
    for (; m_nextSeekPoint < m_seekPoints.size(); ++m_nextSeekPoint) {
        const SeekPoint& point = m_seekPoints[m_nextSeekPoint];
        if (audioStart + point.offset >= frame.facts.end)
            break;
        if (audioStart + point.offset != frame.start || point.sample != static_cast<uint64_t>(frame.firstSample)
            || point.samples != frame.facts.blockSize)
            return Found("ERROR_SEEKTABLE_POINT", frame.firstSample);
    }
    return std::nullopt;
}
