// The key pair with which the system logs into instances.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <libssh/libssh.h>

#include <string>

namespace kestrovia
{
class SSHKeyProvider : private DisabledCopyMove
{
public:
    virtual ~SSHKeyProvider() = default;
    virtual std::string private_key_as_text() const = 0;
    // The base64 text of the public key blob, as an authorized-keys line carries it.
    virtual std::string public_key_as_base64() const = 0;
    // Still owned by the provider.
    virtual ssh_key private_key() const = 0;
};
} // namespace kestrovia
