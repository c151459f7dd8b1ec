#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// A rule of the FLAC format (RFC 9639) that a stream breaks.
struct FormatFinding {
    std::string name; // "ERROR_STREAMINFO_MAX_BLOCKSIZE", ...
    // Samples per channel before the frame the finding belongs to; empty when
    // it belongs to the metadata or to the stream as a whole.
    std::optional<int64_t> sample;
};

// What a frame's header says, as the decoder read it.
struct FrameFacts {
    uint64_t end = 0; // file offset just past the frame; 0 when unknown
    uint32_t blockSize = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
};

// Checks one stream against the format in the same pass that decodes it. It is
// told every byte the decoder reads, in order, and every frame the decoder
// delivers; both only record, since they run inside the decoder's callbacks.
// Review and ReviewEnd decide, outside them, in stream order: the metadata
// first, then each frame as it comes, then what only the end can tell.
class CFormatCheck {
public:
    // Which rules a review applies. Readable: only what a decoder needs to
    // read the stream at all (the metadata chain, one STREAMINFO first and
    // its values, the lengths inside blocks, the first frame against
    // STREAMINFO); the review then ends with the first frame. All: every rule.
    enum class Rules { Readable, All };

    void Reset(Rules rules);
    // Nothing more to review: a finding was made, or the readable rules are
    // all settled. Neither bytes nor frames need be told any more.
    bool Done() const { return m_found || (m_rules == Rules::Readable && m_framesReviewed > 0); }

    // The next bytes of the file, starting at offset 0.
    void Feed(const uint8_t* data, size_t size);
    void FrameDelivered(const FrameFacts& frame);

    // The first finding in what was recorded since the last review. Once there
    // is a finding, the stream is not reviewed any further.
    std::optional<FormatFinding> Review();
    // After the input ended: whatever is still open, then the end's own rules.
    std::optional<FormatFinding> ReviewEnd();

    // Bytes of a frame header kept for its own checks; the longest header is 16.
    static constexpr size_t kHeaderBytes = 16;

private:
    struct Block {
        uint64_t offset = 0; // of its 4-byte header
        uint8_t type = 0;
        bool last = false;
        uint32_t length = 0;       // as the header states it
        uint32_t received = 0;     // body bytes that have passed
        bool nonZero = false;      // a body byte was not zero
        std::vector<uint8_t> body; // what the checks of its type need
    };
    struct StreamInfo {
        uint32_t minBlockSize = 0;
        uint32_t maxBlockSize = 0;
        uint32_t minFrameSize = 0;
        uint32_t maxFrameSize = 0;
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        uint32_t bitsPerSample = 0;
        uint64_t totalSamples = 0;
    };
    struct SeekPoint {
        uint64_t sample = 0;
        uint64_t offset = 0;
        uint32_t samples = 0;
    };
    struct Frame {
        FrameFacts facts;
        uint64_t index = 0; // frames before it
        uint64_t start = 0;
        bool startKnown = false;
        int64_t firstSample = 0; // samples per channel before it
        std::array<uint8_t, kHeaderBytes> header{};
        size_t headerLength = 0;
    };
    enum class Phase { Start, Id3Header, Id3Body, BlockHeader, BlockBody, Audio };

    void FeedMetadata(const uint8_t* data, size_t size);
    void BlockCompleted(uint64_t end);
    size_t BodyWanted(const Block& block) const;
    void ChainEnded(uint64_t audioStart);
    void Remember(const uint8_t* data, size_t size);
    bool ByteAt(uint64_t offset, uint8_t& byte) const;
    void BeginHeaderCapture(uint64_t offset);
    void FillHeaderCapture();

    std::optional<FormatFinding> ReviewAll(bool inputEnded);
    std::optional<FormatFinding> ReviewMetadata(bool inputEnded);
    std::optional<FormatFinding> ReviewBlock(const Block& block);
    std::optional<FormatFinding> ReviewStreamInfo(const Block& block);
    std::optional<FormatFinding> ReviewSeekTable(const Block& block);
    std::optional<FormatFinding> ReviewVorbisComment(const Block& block);
    std::optional<FormatFinding> ReviewCueSheet(const Block& block);
    std::optional<FormatFinding> ReviewPicture(const Block& block);
    std::optional<FormatFinding> ReviewChainEnd(bool inputEnded);
    std::optional<FormatFinding> ReviewFrame(const Frame& frame);
    std::optional<FormatFinding> ReviewFirstFrame(const Frame& frame);
    std::optional<FormatFinding> ReviewSmallFrame(const Frame& frame);
    std::optional<FormatFinding> Found(std::string name, std::optional<int64_t> sample = std::nullopt);

    Rules m_rules = Rules::All;
    bool All() const { return m_rules == Rules::All; }

    // Recorded from the callbacks.
    Phase m_phase = Phase::Start;
    uint64_t m_fed = 0;                  // bytes fed so far
    const uint8_t* m_feedData = nullptr; // the feed in hand, during Feed only
    uint64_t m_feedBase = 0;
    size_t m_feedSize = 0;
    std::vector<uint8_t> m_pending; // a header being gathered across feeds
    uint64_t m_pendingStart = 0;
    uint64_t m_skip = 0;        // bytes of an ID3v2 tag still to pass
    bool m_signature = false;   // the stream begins with "fLaC"
    std::deque<Block> m_blocks; // from the first not yet reviewed
    bool m_chainEnded = false;
    uint64_t m_audioStart = 0;
    std::vector<uint8_t> m_history; // the last bytes fed, by offset modulo its size
    std::array<uint8_t, kHeaderBytes> m_nextHeader{};
    uint64_t m_nextStart = 0; // where the next frame begins
    bool m_nextStartKnown = false;
    size_t m_nextHeaderLength = 0;
    bool m_capturing = false;
    std::vector<Frame> m_frames; // delivered and not yet reviewed
    uint64_t m_framesDelivered = 0;
    int64_t m_samplesDelivered = 0;

    // Kept by the reviews.
    size_t m_blocksReviewed = 0;
    bool m_framePlacesKnown = true; // every frame's place in the file is known
    bool m_firstNotStreamInfo = false;
    bool m_seekTableSeen = false;
    bool m_vorbisCommentSeen = false;
    bool m_metadataReviewed = false;
    bool m_chainEndReviewed = false;
    std::optional<StreamInfo> m_streamInfo;
    std::vector<SeekPoint> m_seekPoints; // placeholders left out
    size_t m_nextSeekPoint = 0;
    std::optional<Frame> m_previous; // the frame reviewed last
    uint64_t m_framesReviewed = 0;
    int m_blockingStrategy = -1; // of the first frame: 0 fixed, 1 variable
    int m_numbering = -1;        // 0 frame numbers, 1 sample numbers; -1 not known yet
    uint64_t m_numberBase = 0;   // the first frame's number
    bool m_found = false;
};
