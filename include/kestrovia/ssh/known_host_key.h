// The host key that an instance's SSH server showed at the first successful connection, kept in
// a file of the instance's own. Later connections must show the same key; one that shows another
// is refused before anything is sent to it.
#pragma once

#include <kestrovia/ssh/ssh_exception.h>

#include <libssh/libssh.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovia
{
class SSHHostKeyMismatch : public SSHException
{
public:
    using SSHException::SSHException;
};

class KnownHostKey
{
public:
    // The name of the file in an instance's directory.
    static constexpr const char* file_name = "ssh_host_key.pub";

    struct Key
    {
        std::string type;   // "ssh-ed25519", "ssh-rsa", ...
        std::string base64; // the key blob
        bool operator==(const Key&) const = default;
    };

    explicit KnownHostKey(std::filesystem::path file);

    // The key of the connected session's server; throws SSHException when it cannot be read.
    static Key server_key(ssh_session session);
    // "SHA256:..." of a key, as OpenSSH prints it.
    static std::string fingerprint(const Key& key);

    // The recorded key, if any. A file that cannot be read or parsed throws SSHException: the
    // pin is never taken as absent by mistake.
    std::optional<Key> recorded() const;
    // Refuses a key that differs from the recorded one (SSHHostKeyMismatch); a first key passes.
    void check(const Key& offered, const std::string& host, int port) const;
    // Records the key when none is recorded yet.
    void record(const Key& key) const;

    const std::filesystem::path& path() const noexcept { return file; }

private:
    std::filesystem::path file;
};
} // namespace kestrovia
