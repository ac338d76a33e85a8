// Symmetric encryption of the secrets the daemon stores and reads back: AES-256 in CBC mode with
// PKCS#7 padding. Callers own the key and the initialisation vector.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrovia
{
class AES : public Singleton<AES>
{
public:
    explicit AES(const PrivatePass& pass) noexcept;

    virtual int key_size() const;   // 32 bytes
    virtual int block_size() const; // 16 bytes, also the initialisation vector's length

    // Both throw std::invalid_argument for a key or an initialisation vector of another length,
    // and std::runtime_error naming the cipher step that failed (a wrong key or a damaged
    // ciphertext usually shows as "EVP_DecryptFinal_ex failed").
    virtual std::string decrypt(const std::vector<std::uint8_t>& key,
                                const std::vector<std::uint8_t>& iv,
                                const std::string& ciphertext) const;
    virtual std::string encrypt(const std::vector<std::uint8_t>& key,
                                const std::vector<std::uint8_t>& iv,
                                const std::string& plaintext) const;
};
} // namespace kestrovia
