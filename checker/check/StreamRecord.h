#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Metadata block types, and the length of a STREAMINFO body.
namespace metadata {
constexpr uint8_t kStreamInfo = 0;
constexpr uint8_t kPadding = 1;
constexpr uint8_t kApplication = 2;
constexpr uint8_t kSeekTable = 3;
constexpr uint8_t kVorbisComment = 4;
constexpr uint8_t kCueSheet = 5;
constexpr uint8_t kPicture = 6;
constexpr uint8_t kForbiddenType = 127;
constexpr uint32_t kStreamInfoLength = 34;
} // namespace metadata

// What a frame's header says, as the decoder read it.
struct FrameFacts {
    uint64_t end = 0; // file offset just past the frame; 0 when unknown
    uint32_t blockSize = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
};

// Records what a stream holds, for the format check to judge: the metadata
// blocks parsed from the bytes the decoder reads, and the frames the decoder
// delivers with the header bytes they begin with. Both are told from inside
// the decoder's callbacks, so recording judges nothing.
class CStreamRecord {
public:
    // Bytes of a frame header kept for its own checks; the longest header is 16.
    static constexpr size_t kHeaderBytes = 16;

    struct HeaderBytes {
        std::array<uint8_t, kHeaderBytes> bytes{};
        size_t length = 0; // fewer than kHeaderBytes when the rest were gone or never came
    };
    struct Block {
        uint64_t offset = 0; // of its 4-byte header
        uint8_t type = 0;
        bool last = false;
        uint32_t length = 0;       // as the header states it
        uint32_t received = 0;     // body bytes that have passed
        bool nonZero = false;      // a body byte was not zero
        std::vector<uint8_t> body; // what the checks of its type need
    };
    struct Frame {
        FrameFacts facts;
        uint64_t index = 0; // frames before it
        uint64_t start = 0;
        bool startKnown = false;
        int64_t firstSample = 0; // samples per channel before it
        HeaderBytes header;
    };

    // The next bytes of the file, starting at offset 0.
    void Feed(const uint8_t* data, size_t size);
    void FrameDelivered(const FrameFacts& facts);

    // The stream begins with "fLaC".
    bool Signature() const { return m_signature; }
    // The block flagged last has passed, or a frame came without it.
    bool ChainEnded() const { return m_chainEnded; }
    // Where the frames begin: just past the block flagged last.
    uint64_t AudioStart() const { return m_audioStart; }
    uint64_t Fed() const { return m_fed; }
    // Every frame delivered so far has a known place in the file.
    bool FramePlacesKnown() const { return m_framePlacesKnown; }

    // The blocks not yet let go, in stream order; the last may be incomplete.
    const std::deque<Block>& Blocks() const { return m_blocks; }
    // Lets the first block go: a chain of countless tiny blocks holds no memory.
    void DropFirstBlock() { m_blocks.pop_front(); }
    // The frames delivered since the last DropFrames.
    const std::vector<Frame>& Frames() const { return m_frames; }
    void DropFrames() { m_frames.clear(); }
    // The header bytes gathered so far where the next frame should begin.
    const HeaderBytes& NextHeader() const { return m_nextHeader; }

private:
    enum class Phase { Start, Id3Header, Id3Body, BlockHeader, BlockBody, Audio };
    struct Input;

    void FeedMetadata(const uint8_t* data, size_t size);
    bool Gather(Input& in, size_t count);
    void ReadStart(Input& in);
    void ReadId3Header(Input& in);
    void SkipId3Body(Input& in);
    void ReadBlockHeader(Input& in);
    void ReadBlockBody(Input& in);
    void BlockCompleted(uint64_t end);
    size_t BodyWanted(const Block& block) const;
    void EndChain(uint64_t audioStart);
    void Remember(const uint8_t* data, size_t size);
    bool ByteAt(uint64_t offset, uint8_t& byte) const;
    void BeginHeaderCapture(uint64_t offset);
    void FillHeaderCapture();

    Phase m_phase = Phase::Start;
    uint64_t m_fed = 0;                  // bytes fed so far
    const uint8_t* m_feedData = nullptr; // the feed in hand, during Feed only
    uint64_t m_feedBase = 0;
    size_t m_feedSize = 0;
    std::vector<uint8_t> m_pending; // a header being gathered across feeds
    uint64_t m_pendingStart = 0;
    uint64_t m_skip = 0;        // bytes of an ID3v2 tag still to pass
    bool m_signature = false;   // the stream begins with "fLaC"
    std::deque<Block> m_blocks; // from the first not yet let go
    bool m_chainEnded = false;
    uint64_t m_audioStart = 0;
    std::vector<uint8_t> m_history; // the last bytes fed, by offset modulo its size
    HeaderBytes m_nextHeader;
    uint64_t m_nextStart = 0; // where the next frame begins
    bool m_nextStartKnown = false;
    bool m_capturing = false;
    std::vector<Frame> m_frames; // delivered and not yet let go
    uint64_t m_framesDelivered = 0;
    int64_t m_samplesDelivered = 0;
    bool m_framePlacesKnown = true;
};
