#include "Md5Beside.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

struct CMd5Beside::Record {
    uint32_t bytes = 0; // the record's size, samples included; 0 marks a skipped tail
    uint32_t blockSize = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
};

namespace {

// Interleaved bytes are hashed in pieces of this size, so that a frame of any
// size needs no buffer of its own and a drop is seen within a piece.
constexpr size_t kPackBytes = 64 * 1024;

// Samples [first, first + count) of every channel, interleaved, each as its
// Width low bytes, least significant first: the bytes the signature covers.
template <unsigned Width>
uint8_t* Pack(uint8_t* out, const int32_t* samples, uint32_t channels, uint32_t blockSize, uint32_t first,
              uint32_t count)
{
    for (uint32_t i = first; i < first + count; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const auto value = static_cast<uint32_t>(samples[static_cast<size_t>(c) * blockSize + i]);
            for (unsigned b = 0; b < Width; ++b)
                *out++ = static_cast<uint8_t>(value >> (8 * b));
        }
    }
    return out;
}

// Stereo 16-bit is nearly every file: spelled out so the compiler keeps it tight.
uint8_t* PackStereo16(uint8_t* out, const int32_t* samples, uint32_t blockSize, uint32_t first, uint32_t count)
{
    const int32_t* left = samples;
    const int32_t* right = samples + blockSize;
    for (uint32_t i = first; i < first + count; ++i) {
        const auto l = static_cast<uint32_t>(left[i]);
        const auto r = static_cast<uint32_t>(right[i]);
        out[0] = static_cast<uint8_t>(l);
        out[1] = static_cast<uint8_t>(l >> 8);
        out[2] = static_cast<uint8_t>(r);
        out[3] = static_cast<uint8_t>(r >> 8);
        out += 4;
    }
    return out;
}

} // namespace

CMd5Beside::CMd5Beside()
    : m_packed(std::make_unique_for_overwrite<uint8_t[]>(kPackBytes))
    , m_ring(std::make_unique_for_overwrite<uint32_t[]>(kRingBytes / sizeof(uint32_t)))
    , m_capacity(kRingBytes)
{
    // Only the default provider's MD5 is wanted: the system's configuration,
    // with its engines and providers, would cost half a MiB of memory and
    // could take MD5 away. A no-op when something else set the library up first.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // Fetched once: an implicit fetch on every file would search the providers again.
    m_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (m_md5)
        m_context = EVP_MD_CTX_new();
    if (m_context && EVP_DigestInit_ex(m_context, m_md5, nullptr) != 1) {
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
    }
    if (m_context)
        m_thread = std::thread([this] { Run(); });
}

CMd5Beside::~CMd5Beside()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_discard.store(true, std::memory_order_relaxed);
        }
        m_forHasher.notify_one();
        m_thread.join();
    }
    EVP_MD_CTX_free(m_context);
    EVP_MD_free(m_md5);
}

void CMd5Beside::Begin()
{
    std::unique_lock lock(m_mutex);
    m_discard.store(true, std::memory_order_relaxed);
    m_forDecoder.wait(lock, [this] { return !m_busy; });
    m_read = m_write = m_used = 0;
    m_finish = m_done = false;
    EVP_DigestInit_ex(m_context, m_md5, nullptr);
    m_discard.store(false, std::memory_order_relaxed);
}

void CMd5Beside::Add(const int32_t* const channels[], unsigned channelCount, unsigned blockSize, unsigned bitsPerSample)
{
    const size_t sampleBytes = static_cast<size_t>(channelCount) * blockSize * sizeof(int32_t);
    const size_t need = sizeof(Record) + sampleBytes;
    std::unique_lock lock(m_mutex);
    // Whatever the decoder waits for, the hasher must be awake to bring it.
    auto hasherAwake = [this] {
        if (m_hasherWaiting)
            m_forHasher.notify_one();
    };
    if (2 * need > m_capacity) {
        hasherAwake();
        // Only a stream of unusually large frames gets here, once: the ring
        // is let go of and made anew while the hasher holds nothing of it.
        m_forDecoder.wait(lock, [this] { return m_used == 0 && !m_busy; });
        m_capacity = 2 * need;
        m_ring.reset();
        m_ring = std::make_unique_for_overwrite<uint32_t[]>(m_capacity / sizeof(uint32_t));
        m_read = m_write = 0;
    }
    // A record lies in one piece: one that would cross the end starts over
    // at the front, and the tail it leaves counts as used until it is passed.
    const auto room = [&] {
        const size_t tail = m_capacity - m_write;
        return m_capacity - m_used >= (need <= tail ? need : tail + need);
    };
    if (!room()) {
        hasherAwake();
        m_forDecoder.wait(lock, room);
    }
    auto* bytes = reinterpret_cast<uint8_t*>(m_ring.get());
    if (const size_t tail = m_capacity - m_write; need > tail) {
        if (tail >= sizeof(Record)) {
            const Record skipped;
            std::memcpy(bytes + m_write, &skipped, sizeof skipped);
        }
        m_used += tail;
        m_write = 0;
    }
    uint8_t* at = bytes + m_write;
    lock.unlock();

    // The copy is the decoder thread's whole share; the hasher sees the record
    // only once it is counted in m_used.
    const Record record{static_cast<uint32_t>(need), blockSize, channelCount, bitsPerSample};
    std::memcpy(at, &record, sizeof record);
    at += sizeof record;
    for (unsigned c = 0; c < channelCount; ++c) {
        std::memcpy(at, channels[c], static_cast<size_t>(blockSize) * sizeof(int32_t));
        at += static_cast<size_t>(blockSize) * sizeof(int32_t);
    }

    lock.lock();
    m_write += need;
    if (m_write == m_capacity)
        m_write = 0;
    m_used += need;
    // A sleeping hasher is woken for a batch of frames, not for each one:
    // a wake-up costs the decoder a system call.
    const bool wake = m_hasherWaiting && m_used >= m_capacity / 4;
    lock.unlock();
    if (wake)
        m_forHasher.notify_one();
}

CMd5Beside::Digest CMd5Beside::Finish()
{
    std::unique_lock lock(m_mutex);
    m_finish = true;
    m_forHasher.notify_one();
    m_forDecoder.wait(lock, [this] { return m_done; });
    return m_digest;
}

void CMd5Beside::Drop()
{
    std::lock_guard lock(m_mutex);
    m_discard.store(true, std::memory_order_relaxed);
}

void CMd5Beside::Run()
{
    auto* bytes = reinterpret_cast<const uint8_t*>(m_ring.get());
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_hasherWaiting = true;
        m_forHasher.wait(lock, [this] {
            return m_quit || (!m_discard.load(std::memory_order_relaxed) && (m_used > 0 || m_finish));
        });
        m_hasherWaiting = false;
        if (m_quit)
            return;
        bytes = reinterpret_cast<const uint8_t*>(m_ring.get()); // the ring may have grown
        if (m_used > 0) {
            const size_t tail = m_capacity - m_read;
            Record record;
            if (tail >= sizeof record)
                std::memcpy(&record, bytes + m_read, sizeof record);
            if (record.bytes == 0) {
                m_used -= tail;
                m_read = 0;
                continue;
            }
            m_busy = true;
            const auto* samples = reinterpret_cast<const int32_t*>(bytes + m_read + sizeof record);
            lock.unlock();
            Hash(record, samples);
            lock.lock();
            m_busy = false;
            m_read += record.bytes;
            if (m_read == m_capacity)
                m_read = 0;
            m_used -= record.bytes;
            m_forDecoder.notify_one();
            continue;
        }
        EVP_DigestFinal_ex(m_context, m_digest.data(), nullptr);
        m_finish = false;
        m_done = true;
        m_forDecoder.notify_one();
    }
}

void CMd5Beside::Hash(const Record& record, const int32_t* samples)
{
    const uint32_t width = (record.bitsPerSample + 7) / 8;
    const size_t perSample = static_cast<size_t>(record.channels) * width;
    const auto step = static_cast<uint32_t>(kPackBytes / perSample);
    for (uint32_t first = 0; first < record.blockSize; first += step) {
        if (m_discard.load(std::memory_order_relaxed))
            return;
        const uint32_t count = std::min(step, record.blockSize - first);
        uint8_t* out = m_packed.get();
        if (width == 2 && record.channels == 2)
            out = PackStereo16(out, samples, record.blockSize, first, count);
        else if (width == 1)
            out = Pack<1>(out, samples, record.channels, record.blockSize, first, count);
        else if (width == 2)
            out = Pack<2>(out, samples, record.channels, record.blockSize, first, count);
        else if (width == 3)
            out = Pack<3>(out, samples, record.channels, record.blockSize, first, count);
        else
            out = Pack<4>(out, samples, record.channels, record.blockSize, first, count);
        EVP_DigestUpdate(m_context, m_packed.get(), static_cast<size_t>(out - m_packed.get()));
    }
}
