// How the image vault touches image files: copies into a directory, SHA-256 and SHA-512 digests
// and their checks, decoding of compressed images, and the table of which host serves a remote.
// Stateless, and replaceable as a whole like every service singleton.
#pragma once

#include <kestrovia/network/url_downloader.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/singleton.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
class VMImageHost;

enum class HashAlgorithm : std::uint8_t
{
    sha256 = 0,
    sha512 = 1
};

// Writes the decoded content of the source file into the destination file, through the
// descriptor it was created on (never by opening its name again); throws on failure.
using DecoderFunction =
    std::function<void(const std::filesystem::path& source, const NamedFd& target)>;

// Remote name to the host that serves it. The hosts belong to the daemon's configuration.
using ImageHostTable = std::unordered_map<std::string, VMImageHost*>;

class ImageVaultUtils : public Singleton<ImageVaultUtils>
{
public:
    explicit ImageVaultUtils(const PrivatePass& pass) noexcept;

    // The copy of `file` inside `output_dir` under the same name; an existing copy is an error.
    // An empty path gives an empty path and copies nothing.
    virtual std::filesystem::path copy_to_directory(const std::filesystem::path& file,
                                                    const std::filesystem::path& output_dir) const;
    // The lowercase hexadecimal digest of the rest of the stream, read in blocks of 8192 bytes.
    virtual std::string hash_stream(std::istream& stream, HashAlgorithm algorithm) const;
    virtual std::string hash_file(const std::filesystem::path& file, HashAlgorithm algorithm) const;
    // `expected` is a SHA-256 digest, or "sha512:" (in any case) and a SHA-512 digest; digits
    // compare without regard to case. Throws "Hash of ... does not match ..." otherwise.
    virtual void check_file_hash(const std::filesystem::path& file,
                                 const std::string& expected) const;
    // Decodes `file` into a new file of that path without its last extension (whatever stood
    // there is replaced, a link never followed) and returns that path; with `delete_file` the
    // source goes after a successful decoding. A file without an extension is refused, so that
    // the source is never decoded over itself.
    virtual std::filesystem::path extract_file(const std::filesystem::path& file,
                                               const DecoderFunction& decoder,
                                               bool delete_file) const;
    virtual ImageHostTable map_hosts_by_remote(const std::vector<VMImageHost*>& hosts) const;

    // The same with a decoder object whose decode_to_file(source, target, monitor) reports its
    // progress to the monitor.
    template <typename Decoder>
    std::filesystem::path extract_file(const std::filesystem::path& file,
                                       const ProgressMonitor& monitor, bool delete_file,
                                       Decoder& decoder) const
    {
        const DecoderFunction decode =
            [&decoder, &monitor](const std::filesystem::path& source, const NamedFd& target)
        { decoder.decode_to_file(source, target, monitor); };
        return extract_file(file, decode, delete_file);
    }
};
} // namespace kestrovia
