#pragma once

#include "StreamRecord.h"

#include <cstddef>
#include <cstdint>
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

// Checks one stream against the format in the same pass that decodes it. It is
// told every byte the decoder reads, in order, and every frame the decoder
// delivers; both only record (CStreamRecord), since they run inside the
// decoder's callbacks. Review and ReviewEnd decide, outside them, in stream
// order: the metadata first, then each frame as it comes, then what only the
// end can tell.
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
    void Feed(const uint8_t* data, size_t size) { m_record.Feed(data, size); }
    void FrameDelivered(const FrameFacts& frame) { m_record.FrameDelivered(frame); }

    // The first finding in what was recorded since the last review. Once there
    // is a finding, the stream is not reviewed any further.
    std::optional<FormatFinding> Review();
    // After the input ended: whatever is still open, then the end's own rules.
    std::optional<FormatFinding> ReviewEnd();

private:
    using Block = CStreamRecord::Block;
    using Frame = CStreamRecord::Frame;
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
    std::optional<FormatFinding> ReviewSmallFrame(const Frame& frame);
    std::optional<FormatFinding> ReviewFirstFrame(const Frame& frame);
    std::optional<FormatFinding> ReviewNumbering(const Frame& frame);
    std::optional<FormatFinding> ReviewStreamInfoBounds(const Frame& frame);
    std::optional<FormatFinding> ReviewSeekPoints(const Frame& frame);
    std::optional<FormatFinding> ReviewStreamEnd();
    std::optional<FormatFinding> Found(std::string name, std::optional<int64_t> sample = std::nullopt);

    Rules m_rules = Rules::All;
    bool All() const { return m_rules == Rules::All; }

    CStreamRecord m_record; // told from the callbacks

    // Kept by the reviews.
    size_t m_blocksReviewed = 0;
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
