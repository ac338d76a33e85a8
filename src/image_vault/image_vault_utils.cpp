/*
 * Helpers that copy, hash, verify and unpack image files, plus a lookup table from remote name to
 * the host that serves it. Checking a file runs from the expected string, which picks the
 * algorithm, through opening the file to a chunked digest loop whose hex result is compared
 * without regard to case. The methods keep no state between calls, reach the disk mainly through
 * the FileOps singleton, and report failures by throwing std::runtime_error.
 */
#include "cache_names.h"

#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/image_vault/image_vault_utils.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr std::size_t block_size = 8192;
constexpr std::string_view sha512_prefix = "sha512:";

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const EVP_MD* digest_of(HashAlgorithm algorithm)
{
    switch (algorithm)
    {
    case HashAlgorithm::sha256:
        return EVP_sha256();
    case HashAlgorithm::sha512:
        return EVP_sha512();
    }
    throw std::runtime_error{"Unsupported hash algorithm"};
}

std::string lowercase(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

ImageVaultUtils::ImageVaultUtils(const PrivatePass& pass) noexcept : Singleton{pass} {}

fs::path ImageVaultUtils::copy_to_directory(const fs::path& file, const fs::path& output_dir) const
{
    // An empty path means there is nothing to copy, so it yields an empty path, not an error.
    if (file.empty())
        return {};

    const auto& file_ops = FileOps::instance();
    if (!file_ops.exists(file))
        throw std::runtime_error{fmt::format("File {} not found", file.string())};

    auto destination = (output_dir / file.filename()).make_preferred();
    file_ops.copy(file, destination, fs::copy_options::none);
    return destination;
}

std::string ImageVaultUtils::hash_stream(std::istream& stream, HashAlgorithm algorithm) const
{
    const DigestContext context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    if (!context)
        throw std::runtime_error{"Failed to initialize hash context"};
    if (EVP_DigestInit_ex(context.get(), digest_of(algorithm), nullptr) != 1)
        throw std::runtime_error{"Failed to initialize hash context"};

    const auto& file_ops = FileOps::instance();
    std::array<char, block_size> buffer;
    // A short read sets failbit but still delivers bytes, so the count is hashed before the loop
    // condition is tested. For 10000 bytes the passes hash 8192 and then 1808; for exactly 8192, a
    // second pass reads 0 and ends the loop.
    do
    {
        file_ops.read(stream, buffer.data(), buffer.size());
        // badbit also makes fail() true, so without this check an I/O error would end the loop
        // like end of file and give a digest of partial data.
        if (stream.bad())
            throw std::runtime_error{"Failed to read data from device to hash"};
        const auto count = static_cast<std::size_t>(stream.gcount());
        if (count > 0 && EVP_DigestUpdate(context.get(), buffer.data(), count) != 1)
            throw std::runtime_error{"Failed to update hash"};
    } while (!stream.fail());

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw std::runtime_error{"Failed to finalize hash"};

    std::string text;
    text.reserve(2 * length);
    // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and a 32-byte SHA-256 digest
    // gives 64 characters.
    for (unsigned int i = 0; i < length; ++i)
        text += fmt::format("{:02x}", digest[i]);
    return text;
}

std::string ImageVaultUtils::hash_file(const fs::path& file, HashAlgorithm algorithm) const
{
    std::fstream stream;
    FileOps::instance().open(stream, file, std::ios::in | std::ios::binary);
    // Reading an unopened stream sets failbit, not badbit, so hash_stream would return the digest
    // of empty input.
    if (!stream.is_open())
        throw std::runtime_error{fmt::format("Failed to open {}", file.native())};
    return hash_stream(stream, algorithm);
}

void ImageVaultUtils::check_file_hash(const fs::path& file, const std::string& expected) const
{
    auto algorithm = HashAlgorithm::sha256;
    auto expected_digest = expected;
    // substr clamps to the string's length, so input shorter than the prefix just fails to match
    // and stays SHA-256. "SHA512:AB" selects SHA-512 and leaves "AB" to compare.
    if (lowercase(expected.substr(0, sha512_prefix.size())) == sha512_prefix)
    {
        algorithm = HashAlgorithm::sha512;
        expected_digest = expected.substr(sha512_prefix.size());
    }

    const auto actual = hash_file(file, algorithm);
    if (lowercase(actual) != lowercase(expected_digest))
        throw std::runtime_error{fmt::format("Hash of {} does not match (expected {} but got {})",
                                             file.string(), expected_digest, actual)};
}

fs::path ImageVaultUtils::extract_file(const fs::path& file, const DecoderFunction& decoder,
                                       bool delete_file) const
{
    const auto& file_ops = FileOps::instance();
    const auto output = file_ops.remove_extension(file);
    // An unchanged name would make the decoder's output the same file as its input.
    if (output == file)
        throw std::runtime_error{
            fmt::format("Cannot decode {}: its name has no extension to remove", file.string())};

    // The claimed output lives until the decoder returns. If the decoder throws, the removal below
    // is skipped and the source file stays.
    decoder(file, *detail::claim_new_file(output));
    if (delete_file)
    {
        std::error_code ignored;
        file_ops.remove(file, ignored);
    }
    return output;
}

ImageHostTable ImageVaultUtils::map_hosts_by_remote(const std::vector<VMImageHost*>& hosts) const
{
    ImageHostTable table;
    table.max_load_factor(1.0f);
    // When two hosts list the same remote, the later one in the vector wins. Entries must not be
    // null, as each is dereferenced.
    for (auto* host : hosts)
        for (const auto& remote : host->supported_remotes())
            table[remote] = host;
    return table;
}
} // namespace kestrovia
