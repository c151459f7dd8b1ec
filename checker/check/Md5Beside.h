#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// OpenSSL's digest context, kept out of this header like libFLAC's decoder.
struct evp_md_ctx_st;
struct evp_md_st;

// The MD5 of a stream's decoded audio, computed on a thread of its own while
// the decoder goes on with the next frames. Frames are handed over in decoding
// order as the decoder delivers them, one buffer per channel; this thread
// interleaves them into the bytes the stream's signature covers and hashes
// them. One instance serves a whole run, a file at a time, from one thread.
class CMd5Beside {
public:
    using Digest = std::array<uint8_t, 16>;

    // Room for frames handed over and not yet hashed. A frame needs 4 bytes
    // per sample and channel: 32 KiB for the common 4096 stereo samples, so
    // a few dozen fit, enough to ride out either side's hiccups. A frame too
    // large for half of it (up to 2 MiB) makes it grow to twice the frame.
    static constexpr size_t kRingBytes = 512 * 1024;

    CMd5Beside();
    ~CMd5Beside();
    CMd5Beside(const CMd5Beside&) = delete;
    CMd5Beside& operator=(const CMd5Beside&) = delete;

    // False when the library has no MD5 to offer (a FIPS-only configuration):
    // the caller then leaves the check to the decoder.
    bool Usable() const { return m_context != nullptr; }

    // Starts a new file, dropping whatever was left of the one before.
    void Begin();
    // Copies one decoded frame into the ring: channel-major, blockSize
    // samples per channel. Waits only while the ring is full, that is while
    // this thread hashes what fills it.
    void Add(const int32_t* const channels[], unsigned channelCount, unsigned blockSize, unsigned bitsPerSample);
    // Waits until every frame handed over is hashed, and gives the digest.
    Digest Finish();
    // The file is over without a verdict on its audio: the frames in hand are
    // dropped, without waiting for this thread.
    void Drop();

private:
    struct Record; // a frame's shape, in front of its samples in the ring

    void Run();
    void Hash(const Record& record, const int32_t* samples);

    evp_md_st* m_md5 = nullptr;
    evp_md_ctx_st* m_context = nullptr;
    std::unique_ptr<uint8_t[]> m_packed; // interleaved bytes on their way to the digest

    std::mutex m_mutex;
    std::condition_variable m_forHasher;
    std::condition_variable m_forDecoder;
    std::unique_ptr<uint32_t[]> m_ring;
    size_t m_capacity = 0; // bytes
    size_t m_read = 0;     // next record to hash
    size_t m_write = 0;    // where the next record goes
    size_t m_used = 0;     // bytes from m_read to m_write, skipped tails included
    bool m_busy = false;   // the hasher reads a record outside the lock
    bool m_hasherWaiting = false;
    bool m_finish = false; // the digest is asked for
    bool m_done = false;   // m_digest holds the file's digest
    bool m_quit = false;
    std::atomic<bool> m_discard{false}; // the hasher leaves the file's frames alone
    Digest m_digest{};
    std::thread m_thread;
};
