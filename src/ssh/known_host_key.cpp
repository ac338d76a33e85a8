#include "new_file.h"

#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/libssh_handles.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
struct CFree
{
    void operator()(void* p) const noexcept { std::free(p); }
};

std::string fingerprint_of(ssh_key key)
{
    auto& lib = Libssh::instance();
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (lib.ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
        return "(unknown fingerprint)";
    std::unique_ptr<char, CFree> text{
        lib.ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length)};
    lib.ssh_clean_pubkey_hash(&hash);
    return text ? std::string{text.get()} : "(unknown fingerprint)";
}
} // namespace

KnownHostKey::KnownHostKey(fs::path file) : file{std::move(file)} {}

KnownHostKey::Key KnownHostKey::server_key(ssh_session session)
{
    auto& lib = Libssh::instance();
    ssh_key raw = nullptr;
    if (lib.ssh_get_server_publickey(session, &raw) != SSH_OK || !raw)
        throw SSHException{"cannot read the host key of the SSH server"};
    SSHKeyUPtr key{raw};

    char* base64 = nullptr;
    if (lib.ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || !base64)
        throw SSHException{"cannot read the host key of the SSH server"};
    std::unique_ptr<char, CFree> owned{base64};
    const char* type = lib.ssh_key_type_to_char(lib.ssh_key_type(key.get()));
    return {type ? type : "unknown", base64};
}

std::string KnownHostKey::fingerprint(const Key& key)
{
    auto& lib = Libssh::instance();
    ssh_key raw = nullptr;
    if (lib.ssh_pki_import_pubkey_base64(
            key.base64.c_str(), lib.ssh_key_type_from_name(key.type.c_str()), &raw) != SSH_OK)
        return "(unknown fingerprint)";
    SSHKeyUPtr imported{raw};
    return fingerprint_of(imported.get());
}

std::optional<KnownHostKey::Key> KnownHostKey::recorded() const
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error)))
    {
        if (error && error != std::errc::no_such_file_or_directory)
            throw SSHException{fmt::format("cannot read the recorded SSH host key '{}': {}",
                                           file.string(), error.message())};
        return std::nullopt;
    }

    std::ifstream in{file};
    Key key;
    if (!(in >> key.type >> key.base64))
        throw SSHException{fmt::format("the recorded SSH host key '{}' cannot be read; remove the "
                                       "file to record the key of the next connection",
                                       file.string())};
    return key;
}

void KnownHostKey::check(const Key& offered, const std::string& host, int port) const
{
    const auto known = recorded();
    if (!known || *known == offered)
        return;
    throw SSHHostKeyMismatch{fmt::format(
        "the SSH host key of {}:{} has changed: {} {} was recorded at the first connection, "
        "but the server now shows {} {}; refusing to connect, since another machine may be "
        "answering in the instance's place. If the instance's host key was changed on purpose, "
        "remove '{}' and connect again",
        host, port, known->type, fingerprint(*known), offered.type, fingerprint(offered),
        file.string())};
}

void KnownHostKey::record(const Key& key) const
{
    if (recorded())
        return;
    if (!write_new_file(file, fmt::format("{} {}\n", key.type, key.base64), 0644))
        throw SSHException{fmt::format("cannot record the SSH host key in '{}'", file.string())};
}
} // namespace kestrovia
