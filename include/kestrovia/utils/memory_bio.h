// The in-memory buffer through which keys and certificates become PEM text: OpenSSL writes into
// it (or reads what it was made from) through get(), and as_string() takes the bytes out.
#pragma once

#include <openssl/bio.h>

#include <memory>
#include <string>

namespace kestrovia
{
class MemoryBio
{
public:
    // Throws std::runtime_error "Failed to create BIO structure" when OpenSSL cannot make one.
    MemoryBio();
    explicit MemoryBio(const std::string& data);

    BIO* get() const noexcept;
    // The bytes not yet read from the buffer, which are then read.
    std::string as_string();

private:
    struct Free
    {
        void operator()(BIO* bio) const noexcept { BIO_free(bio); }
    };
    std::unique_ptr<BIO, Free> bio;
};
} // namespace kestrovia
