// The daemon's own key pair: "id_rsa" under "ssh-keys" in the data directory, created on first
// start (RSA 2048, readable by the owner only from the moment it exists) and loaded on every
// later start. A key file that cannot be loaded stops the start instead of being replaced, since
// every existing instance only accepts the key it was given.
#pragma once

#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/ssh_key_provider.h>

#include <filesystem>
#include <string>

namespace kestrovia
{
class OpenSSHKeyProvider : public SSHKeyProvider
{
public:
    explicit OpenSSHKeyProvider(const std::string& data_dir);

    std::string private_key_as_text() const override;
    std::string public_key_as_base64() const override;
    ssh_key private_key() const override;

private:
    void load_or_create_key();
    void create_key(const std::filesystem::path& key_file);

    std::filesystem::path ssh_key_dir;
    SSHKeyUPtr key;
};
} // namespace kestrovia
