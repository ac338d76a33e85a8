// A key rebuilt from private key text handed over by the daemon (client, mount server, SFTP
// client). Text that cannot be imported leaves no key; authenticating with it then fails.
#pragma once

#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/ssh_key_provider.h>

#include <string>

namespace kestrovia
{
class SSHClientKeyProvider : public SSHKeyProvider
{
public:
    explicit SSHClientKeyProvider(const std::string& priv_key_blob);

    std::string private_key_as_text() const override;
    std::string public_key_as_base64() const override;
    ssh_key private_key() const override;

private:
    SSHKeyUPtr key;
};
} // namespace kestrovia
