// A TLS identity: one certificate and its private key, as PEM text.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <string>

namespace kestrovia
{
class CertProvider : private DisabledCopyMove
{
public:
    virtual ~CertProvider() = default;

    virtual std::string certificate_pem() const = 0;
    virtual std::string private_key_pem() const = 0;
};
} // namespace kestrovia
