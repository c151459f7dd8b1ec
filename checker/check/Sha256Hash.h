#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;
struct evp_md_st;

// SHA-256 of a file's bytes, fed with each chunk as it is read from the file.
// OpenSSL picks the processor's SHA instructions where it has them.
class CSha256Hash {
public:
    CSha256Hash();
    ~CSha256Hash();
    CSha256Hash(const CSha256Hash&) = delete;
    CSha256Hash& operator=(const CSha256Hash&) = delete;

    // False when the library could not give a hasher: files then have no digest.
    bool Usable() const { return m_context != nullptr; }
    void Begin();
    void Add(const uint8_t* bytes, size_t count);
    std::array<uint8_t, 32> Finish();

private:
    evp_md_ctx_st* m_context = nullptr;
    evp_md_st* m_sha256 = nullptr;
};
