#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Follows the pages of an Ogg file as they are read for the decoder, and hands
// on the FLAC stream they carry in its native form: "fLaC", the metadata
// blocks, then the frames, one packet each. The format rules judge that form,
// not the page bytes. It also notes the damage that belongs to the container
// itself, which the decoder passes over in silence: a page that fails its CRC
// or went missing, a second logical stream, a stream that ends without its
// last page.
class COggFlacPackets {
public:
    // What went wrong with the container, and where: the samples of the
    // audio that the intact pages before it carried, by their granule
    // positions. The decoder reaches the damage with the first frame that
    // takes it past them.
    struct Damage {
        enum class Kind {
            Page,         // a page skipped for a failed CRC or junk, or a page missing from the sequence or repeated
            SecondStream, // the pages of another logical stream, chained or interleaved
            Cut,          // the stream ends inside a packet, or without its last page
        };
        Kind kind;
        uint64_t samplesBefore;
    };
    using Sink = std::function<void(const uint8_t*, size_t)>;

    COggFlacPackets();
    ~COggFlacPackets();
    COggFlacPackets(const COggFlacPackets&) = delete;
    COggFlacPackets& operator=(const COggFlacPackets&) = delete;

    // The file's first bytes are those of an Ogg page.
    static bool Recognised(const uint8_t* data, size_t size);

    void Reset();
    // The next bytes of the file. What the pages carry goes to `sink`, when
    // it is set, in native form.
    void Feed(const uint8_t* data, size_t size, const Sink& sink);
    // The file's bytes are all fed: settles whether it ends inside a packet.
    void End();
    // The native offset just past the next audio packet not yet asked for;
    // 0 when none is known. Asked once for every frame the decoder delivers.
    uint64_t NextFrameEnd();
    const std::optional<Damage>& FirstDamage() const { return m_damage; }
    // Bytes follow the stream's last page that are no page at all, as a tag
    // appended to the file: junk after the end, as after a native stream.
    bool JunkAfterLastPage() const { return m_junkAfter; }

private:
    struct Ogg; // libogg's state, kept out of this header
    void Page(const Sink& sink);
    void Packets(const Sink& sink);
    void Packet(const uint8_t* data, size_t size, const Sink& sink);
    void FollowChain(const uint8_t* data, size_t size);
    void FollowFrames(const uint8_t* data, size_t size);
    void Note(Damage::Kind kind);

    std::unique_ptr<Ogg> m_ogg;
    bool m_streamBegun = false; // the first FLAC stream's first page has come
    bool m_streamEnded = false; // its last page has come
    int m_serial = 0;
    uint64_t m_packets = 0;    // of the stream, the mapping's first packet included
    uint64_t m_native = 0;     // native bytes handed on so far
    uint64_t m_granule = 0;    // samples up to the end of the last intact page of the stream
    bool m_chainEnded = false; // the metadata block flagged last has passed
    // The metadata chain followed byte by byte, since the older layout puts
    // the native stream into packets as it comes: the next block header's
    // native offset, and how many of its four bytes are in hand.
    uint64_t m_nextBlock = 4;
    unsigned m_headerHeld = 0;
    uint8_t m_header[4] = {};
    uint64_t m_audioStart = 0;
    // The native ends of the frames not yet delivered. A frame begins with a
    // packet that begins with a frame's sync code; a packet that does not
    // carries on the frame before it.
    std::deque<uint64_t> m_frameEnds;
    std::optional<Damage> m_damage;
    bool m_junkAfter = false;
};
