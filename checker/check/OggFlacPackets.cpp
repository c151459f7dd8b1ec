#include "OggFlacPackets.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>

namespace {

// The first packet of a FLAC stream in Ogg: 0x7F "FLAC", the mapping's
// version (two bytes), the count of header packets (two), then "fLaC" and
// STREAMINFO as the native stream has them.
constexpr uint8_t kMappingSignature[] = {0x7F, 'F', 'L', 'A', 'C'};
constexpr size_t kMappingHeader = 9;

// A frame's sync code: 14 bits set, a reserved zero, the blocking strategy.
bool BeginsFrame(const uint8_t* data, size_t size)
{
    return size >= 2 && data[0] == 0xFF && (data[1] & 0xFE) == 0xF8;
}

} // namespace

struct COggFlacPackets::Ogg {
    ogg_sync_state sync{};
    ogg_stream_state stream{};
    bool streamInUse = false;
    bool isFlac = true; // the first stream carries FLAC, as far as known yet
    // The last page of the stream ended with a packet still open.
    bool packetOpen = false;
};

COggFlacPackets::COggFlacPackets()
    : m_ogg(std::make_unique<Ogg>())
{
    ogg_sync_init(&m_ogg->sync);
}

COggFlacPackets::~COggFlacPackets()
{
    if (m_ogg->streamInUse)
        ogg_stream_clear(&m_ogg->stream);
    ogg_sync_clear(&m_ogg->sync);
}

bool COggFlacPackets::Recognised(const uint8_t* data, size_t size)
{
    return size >= 4 && std::memcmp(data, "OggS", 4) == 0;
}

void COggFlacPackets::Reset()
{
    if (m_ogg->streamInUse)
        ogg_stream_clear(&m_ogg->stream);
    m_ogg->streamInUse = false;
    m_ogg->isFlac = true;
    m_ogg->packetOpen = false;
    ogg_sync_reset(&m_ogg->sync);
    m_streamBegun = false;
    m_streamEnded = false;
    m_serial = 0;
    m_packets = 0;
    m_native = 0;
    m_granule = 0;
    m_chainEnded = false;
    m_nextBlock = 4;
    m_headerHeld = 0;
    m_audioStart = 0;
    m_frameEnds.clear();
    m_damage.reset();
    m_junkAfter = false;
}

void COggFlacPackets::Feed(const uint8_t* data, size_t size, const Sink& sink)
{
    char* room = ogg_sync_buffer(&m_ogg->sync, static_cast<long>(size));
    if (!room)
        return;
    std::memcpy(room, data, size);
    ogg_sync_wrote(&m_ogg->sync, static_cast<long>(size));
    Page(sink);
}

void COggFlacPackets::Page(const Sink& sink)
{
    ogg_page page;
    for (;;) {
        const int got = ogg_sync_pageout(&m_ogg->sync, &page);
        if (got == 0)
            return;
        if (got < 0) {
            // Bytes skipped to find the next page: a page whose CRC failed,
            // or junk between pages, or after the last one.
            if (m_streamEnded)
                m_junkAfter = true;
            else
                Note(Damage::Kind::Page);
            continue;
        }
        const int serial = ogg_page_serialno(&page);
        if (!m_streamBegun) {
            if (!ogg_page_bos(&page)) {
                Note(Damage::Kind::Page);
                continue;
            }
            ogg_stream_init(&m_ogg->stream, serial);
            m_ogg->streamInUse = true;
            m_serial = serial;
            m_streamBegun = true;
        } else if (serial != m_serial || m_streamEnded) {
            // What the decoder never reads: a stream chained after this one,
            // or one woven into it.
            Note(Damage::Kind::SecondStream);
            continue;
        }
        if (ogg_stream_pagein(&m_ogg->stream, &page) != 0) {
            Note(Damage::Kind::Page);
            continue;
        }
        // A page's last lacing value of 255 leaves its last packet open.
        const int segments = page.header[26];
        m_ogg->packetOpen = segments > 0 && page.header[27 + segments - 1] == 255;
        if (ogg_page_eos(&page))
            m_streamEnded = true;
        Packets(sink);
        // A page on which no packet ends says -1.
        if (const ogg_int64_t granule = ogg_page_granulepos(&page); granule > 0)
            m_granule = static_cast<uint64_t>(granule);
    }
}

void COggFlacPackets::Packets(const Sink& sink)
{
    ogg_packet packet;
    for (;;) {
        const int got = ogg_stream_packetout(&m_ogg->stream, &packet);
        if (got == 0)
            return;
        if (got < 0) {
            // A gap in the page sequence: a page went missing.
            Note(Damage::Kind::Page);
            continue;
        }
        Packet(packet.packet, static_cast<size_t>(packet.bytes), sink);
    }
}

void COggFlacPackets::Packet(const uint8_t* data, size_t size, const Sink& sink)
{
    const uint64_t index = m_packets++;
    if (!m_ogg->isFlac)
        return;
    if (index == 0) {
        // The mapping's header goes before "fLaC"; the older layout has the
        // native stream's first bytes straight away.
        if (size >= kMappingHeader && std::memcmp(data, kMappingSignature, sizeof kMappingSignature) == 0) {
            data += kMappingHeader;
            size -= kMappingHeader;
        } else if (size < 4 || std::memcmp(data, "fLaC", 4) != 0) {
            // Not FLAC: the decoder finds no stream in it and says so.
            m_ogg->isFlac = false;
            return;
        }
    }
    FollowChain(data, size);
    FollowFrames(data, size);
    m_native += size;
    if (sink && size > 0)
        sink(data, size);
}

// The native bytes [m_native, m_native + size): the headers of the metadata
// blocks among them, until the block flagged last.
void COggFlacPackets::FollowChain(const uint8_t* data, size_t size)
{
    const uint64_t end = m_native + size;
    while (!m_chainEnded) {
        const uint64_t at = m_nextBlock + m_headerHeld;
        if (at >= end)
            return;
        m_header[m_headerHeld++] = data[at - m_native];
        if (m_headerHeld < 4)
            continue;
        m_headerHeld = 0;
        m_nextBlock += 4 + (uint64_t{m_header[1]} << 16 | uint64_t{m_header[2]} << 8 | m_header[3]);
        if (m_header[0] & 0x80) {
            m_chainEnded = true;
            m_audioStart = m_nextBlock;
        }
    }
}

// The audio among the same bytes: where each frame ends, for the format
// check, as far as these bytes tell.
void COggFlacPackets::FollowFrames(const uint8_t* data, size_t size)
{
    const uint64_t end = m_native + size;
    if (!m_chainEnded || m_audioStart >= end)
        return;
    const uint64_t from = std::max(m_native, m_audioStart);
    if (BeginsFrame(data + (from - m_native), static_cast<size_t>(end - from)))
        m_frameEnds.push_back(end);
    else if (!m_frameEnds.empty())
        m_frameEnds.back() = end;
}

void COggFlacPackets::End()
{
    if (!m_streamBegun || !m_ogg->isFlac)
        return;
    // Bytes of a page that never completed, a packet left open by the last
    // page, or a stream whose last page never came: the file was cut.
    const bool pagePending = m_ogg->sync.fill > m_ogg->sync.returned;
    if (!m_streamEnded || m_ogg->packetOpen)
        Note(Damage::Kind::Cut);
    else if (pagePending)
        m_junkAfter = true;
}

uint64_t COggFlacPackets::NextFrameEnd()
{
    if (m_frameEnds.empty())
        return 0;
    const uint64_t end = m_frameEnds.front();
    m_frameEnds.pop_front();
    return end;
}

void COggFlacPackets::Note(Damage::Kind kind)
{
    if (!m_damage && m_ogg->isFlac)
        m_damage = Damage{kind, m_granule};
}
