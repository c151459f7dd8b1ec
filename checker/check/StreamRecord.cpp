#include "StreamRecord.h"

#include "ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace metadata;

constexpr size_t kHistory = 64 * 1024; // well past the decoder's read-ahead

} // namespace

// The part of a feed the metadata parser has not taken yet.
struct CStreamRecord::Input {
    const uint8_t* data;
    size_t size;
    uint64_t at; // file offset of data
    void Skip(size_t count)
    {
        data += count;
        size -= count;
        at += count;
    }
};

void CStreamRecord::Feed(const uint8_t* data, size_t size)
{
    m_feedData = data;
    m_feedBase = m_fed;
    m_feedSize = size;
    if (m_capturing)
        FillHeaderCapture();
    if (m_phase != Phase::Audio)
        FeedMetadata(data, size);
    Remember(data, size);
    m_fed += size;
    m_feedSize = 0;
}

void CStreamRecord::FeedMetadata(const uint8_t* data, size_t size)
{
    Input in{data, size, m_fed};
    while (in.size > 0 && m_phase != Phase::Audio) {
        switch (m_phase) {
        case Phase::Start:
            ReadStart(in);
            break;
        case Phase::Id3Header:
            ReadId3Header(in);
            break;
        case Phase::Id3Body:
            SkipId3Body(in);
            break;
        case Phase::BlockHeader:
            ReadBlockHeader(in);
            break;
        case Phase::BlockBody:
            ReadBlockBody(in);
            break;
        case Phase::Audio:
            break;
        }
    }
}

// Gathers a fixed-size header that may arrive split over feeds.
bool CStreamRecord::Gather(Input& in, size_t count)
{
    const size_t take = std::min(count - m_pending.size(), in.size);
    m_pending.insert(m_pending.end(), in.data, in.data + take);
    in.Skip(take);
    return m_pending.size() == count;
}

void CStreamRecord::ReadStart(Input& in)
{
    if (m_pending.empty())
        m_pendingStart = in.at;
    if (!Gather(in, 4))
        return;
    if (std::memcmp(m_pending.data(), "ID3", 3) == 0) {
        m_phase = Phase::Id3Header;
    } else if (std::memcmp(m_pending.data(), "fLaC", 4) == 0) {
        m_signature = true;
        m_pending.clear();
        m_phase = Phase::BlockHeader;
    } else {
        // No signature: a stream joined at a frame, judged by its frames.
        m_pending.clear();
        EndChain(m_pendingStart);
    }
}

void CStreamRecord::ReadId3Header(Input& in)
{
    if (!Gather(in, 10))
        return;
    // A tag the decoder passes over: 28 bits of size, 7 a byte, and a footer
    // when flagged.
    m_skip = (uint64_t{m_pending[6]} & 0x7F) << 21 | (uint64_t{m_pending[7]} & 0x7F) << 14
        | (uint64_t{m_pending[8]} & 0x7F) << 7 | (m_pending[9] & 0x7F);
    if (m_pending[5] & 0x10)
        m_skip += 10;
    m_pending.clear();
    m_phase = Phase::Id3Body;
}

void CStreamRecord::SkipId3Body(Input& in)
{
    const uint64_t take = std::min<uint64_t>(m_skip, in.size);
    m_skip -= take;
    in.Skip(static_cast<size_t>(take));
    if (m_skip == 0)
        m_phase = Phase::Start;
}

void CStreamRecord::ReadBlockHeader(Input& in)
{
    if (m_pending.empty())
        m_pendingStart = in.at;
    if (!Gather(in, 4))
        return;
    Block block;
    block.offset = m_pendingStart;
    block.last = (m_pending[0] & 0x80) != 0;
    block.type = m_pending[0] & 0x7F;
    block.length = uint32_t{m_pending[1]} << 16 | uint32_t{m_pending[2]} << 8 | m_pending[3];
    m_pending.clear();
    m_blocks.push_back(std::move(block));
    m_phase = Phase::BlockBody;
    if (m_blocks.back().length == 0)
        BlockCompleted(in.at);
}

void CStreamRecord::ReadBlockBody(Input& in)
{
    Block& block = m_blocks.back();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(block.length - block.received, in.size));
    // A picture's fields tell, one by one, how far they reach.
    for (size_t kept = 0, wanted; kept < take && (wanted = BodyWanted(block)) > block.body.size();) {
        const size_t keep = std::min(take - kept, wanted - block.body.size());
        block.body.insert(block.body.end(), in.data + kept, in.data + kept + keep);
        kept += keep;
    }
    if (block.type == kPadding && !block.nonZero)
        block.nonZero = !AllZero(in.data, take);
    block.received += static_cast<uint32_t>(take);
    in.Skip(take);
    if (block.received == block.length)
        BlockCompleted(in.at);
}

void CStreamRecord::BlockCompleted(uint64_t end)
{
    if (m_blocks.back().last)
        EndChain(end);
    else
        m_phase = Phase::BlockHeader;
}

// How much of a block's body its checks read; the rest is only counted.
size_t CStreamRecord::BodyWanted(const Block& block) const
{
    switch (block.type) {
    case kStreamInfo:
        return std::min(block.length, kStreamInfoLength);
    case kSeekTable:
    case kVorbisComment:
    case kCueSheet:
        return block.length;
    case kPicture: {
        // Type, media type, description and the fixed fields; not the image.
        uint64_t wanted = 8;
        if (block.body.size() >= 8) {
            wanted = 8 + uint64_t{Big32(block.body.data() + 4)} + 4;
            if (block.body.size() >= wanted)
                wanted += uint64_t{Big32(block.body.data() + wanted - 4)} + 20;
        }
        return static_cast<size_t>(std::min<uint64_t>(wanted, block.length));
    }
    default:
        return 0;
    }
}

void CStreamRecord::EndChain(uint64_t audioStart)
{
    m_chainEnded = true;
    m_audioStart = audioStart;
    m_phase = Phase::Audio;
    BeginHeaderCapture(audioStart);
}

void CStreamRecord::Remember(const uint8_t* data, size_t size)
{
    if (m_history.empty())
        m_history.resize(kHistory);
    uint64_t offset = m_fed;
    if (size > kHistory) {
        offset += size - kHistory;
        data += size - kHistory;
        size = kHistory;
    }
    const size_t at = static_cast<size_t>(offset % kHistory);
    const size_t first = std::min(size, kHistory - at);
    std::memcpy(m_history.data() + at, data, first);
    std::memcpy(m_history.data(), data + first, size - first);
}

// The byte at a file offset, from the feed in hand or the history of earlier ones.
bool CStreamRecord::ByteAt(uint64_t offset, uint8_t& byte) const
{
    if (offset >= m_feedBase && offset - m_feedBase < m_feedSize) {
        byte = m_feedData[offset - m_feedBase];
        return true;
    }
    if (offset < m_fed && m_fed - offset <= kHistory && !m_history.empty()) {
        byte = m_history[static_cast<size_t>(offset % kHistory)];
        return true;
    }
    return false;
}

// A frame's header is read from the bytes when the frame before it ends: they
// may have passed already, inside the decoder's read-ahead, or may come later.
void CStreamRecord::BeginHeaderCapture(uint64_t offset)
{
    m_nextStart = offset;
    m_nextStartKnown = true;
    m_nextHeader.length = 0;
    m_capturing = true;
    FillHeaderCapture();
}

void CStreamRecord::FillHeaderCapture()
{
    uint8_t byte = 0;
    while (m_nextHeader.length < kHeaderBytes) {
        const uint64_t offset = m_nextStart + m_nextHeader.length;
        if (!ByteAt(offset, byte)) {
            // Bytes not yet fed are awaited; bytes gone are given up.
            if (offset < m_feedBase + m_feedSize || (m_feedSize == 0 && offset < m_fed))
                m_capturing = false;
            return;
        }
        m_nextHeader.bytes[m_nextHeader.length++] = byte;
    }
    m_capturing = false;
}

void CStreamRecord::FrameDelivered(const FrameFacts& facts)
{
    if (!m_chainEnded) {
        // The decoder found a frame where no metadata chain ended: its place
        // in the file is not known here, and the decoder has reported why.
        m_chainEnded = true;
        m_phase = Phase::Audio;
        m_nextStartKnown = false;
    }
    Frame frame;
    frame.facts = facts;
    frame.start = m_nextStart;
    frame.startKnown = m_nextStartKnown && facts.end > m_nextStart;
    m_framePlacesKnown = m_framePlacesKnown && frame.startKnown;
    frame.index = m_framesDelivered;
    frame.firstSample = m_samplesDelivered;
    frame.header = m_nextHeader;
    m_frames.push_back(frame);
    ++m_framesDelivered;
    m_samplesDelivered += facts.blockSize;
    if (facts.end != 0) {
        BeginHeaderCapture(facts.end);
    } else {
        m_nextStartKnown = false;
        m_nextHeader.length = 0;
        m_capturing = false;
    }
}
