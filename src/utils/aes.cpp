#include <kestrovia/utils/aes.h>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr int aes_key_size = 32;
constexpr int aes_block_size = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context()
{
    return CipherContext{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
}

// The cipher reads exactly 32 and 16 bytes from these: shorter buffers would be overread.
void check_sizes(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv)
{
    if (key.size() != aes_key_size || iv.size() != aes_block_size)
        throw std::invalid_argument{
            "AES-256 needs a key of 32 bytes and an initialisation vector of 16 bytes"};
}

unsigned char* bytes(std::string& text)
{
    return reinterpret_cast<unsigned char*>(text.data());
}

const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}
} // namespace

AES::AES(const PrivatePass& pass) noexcept : Singleton{pass} {}

int AES::key_size() const
{
    return aes_key_size;
}

int AES::block_size() const
{
    return aes_block_size;
}

std::string AES::encrypt(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                         const std::string& plaintext) const
{
    check_sizes(key, iv);
    const auto context = new_context();
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error{"EVP_EncryptInit_ex failed"};

    // One block of room for the padding.
    std::string ciphertext(plaintext.size() + iv.size(), '\0');
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), bytes(ciphertext), &written, bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1)
        throw std::runtime_error{"EVP_EncryptUpdate failed"};

    int final_written = 0;
    if (EVP_EncryptFinal_ex(context.get(), bytes(ciphertext) + written, &final_written) != 1)
        throw std::runtime_error{"EVP_EncryptFinal_ex failed"};

    ciphertext.resize(static_cast<std::size_t>(written + final_written));
    return ciphertext;
}

std::string AES::decrypt(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& iv,
                         const std::string& ciphertext) const
{
    check_sizes(key, iv);
    const auto context = new_context();
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error{"EVP_DecryptInit_ex failed"};

    // The update step may hold back the last block and write it at the final step, which also
    // writes at most one block more than it is given.
    std::string plaintext(ciphertext.size() + aes_block_size, '\0');
    int written = 0;
    if (EVP_DecryptUpdate(context.get(), bytes(plaintext), &written, bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1)
        throw std::runtime_error{"EVP_DecryptUpdate failed"};

    int final_written = 0;
    if (EVP_DecryptFinal_ex(context.get(), bytes(plaintext) + written, &final_written) != 1)
        throw std::runtime_error{"EVP_DecryptFinal_ex failed"};

    plaintext.resize(static_cast<std::size_t>(written + final_written));
    return plaintext;
}
} // namespace kestrovia
