#include "Sha256Hash.h"

#include <openssl/evp.h>

CSha256Hash::CSha256Hash()
{
    m_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m_sha256)
        m_context = EVP_MD_CTX_new();
}

CSha256Hash::~CSha256Hash()
{
    EVP_MD_CTX_free(m_context);
    EVP_MD_free(m_sha256);
}

void CSha256Hash::Begin()
{
    if (m_context && EVP_DigestInit_ex(m_context, m_sha256, nullptr) != 1) {
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
    }
}

void CSha256Hash::Add(const uint8_t* bytes, size_t count)
{
    EVP_DigestUpdate(m_context, bytes, count);
}

std::array<uint8_t, 32> CSha256Hash::Finish()
{
    std::array<uint8_t, 32> digest{};
    EVP_DigestFinal_ex(m_context, digest.data(), nullptr);
    return digest;
}
