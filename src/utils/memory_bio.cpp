#include <kestrovia/utils/memory_bio.h>

#include <climits>
#include <stdexcept>

namespace kestrovia
{
MemoryBio::MemoryBio() : bio{BIO_new(BIO_s_mem())}
{
    if (!bio)
        throw std::runtime_error{"Failed to create BIO structure"};
}

MemoryBio::MemoryBio(const std::string& data) : MemoryBio()
{
    BIO_write(bio.get(), data.data(), static_cast<int>(data.size()));
}

BIO* MemoryBio::get() const noexcept
{
    return bio.get();
}

std::string MemoryBio::as_string()
{
    // What is still pending, not the count ever written: after an earlier read the latter would
    // leave zero bytes in place of what was already taken out.
    const auto pending = BIO_ctrl_pending(bio.get());
    std::string result(pending, '\0');
    if (pending > 0)
        BIO_read(bio.get(), result.data(), static_cast<int>(pending));
    return result;
}
} // namespace kestrovia
