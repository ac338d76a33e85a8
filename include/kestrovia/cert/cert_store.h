// The daemon's list of client certificates that may call it.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <string>

namespace kestrovia
{
class CertStore : private DisabledCopyMove
{
public:
    virtual ~CertStore() = default;

    virtual void add_certificate(const std::string& pem_cert) = 0;
    virtual std::string certificate_chain_pem() const = 0;
    virtual bool verify_certificate(const std::string& pem_cert) = 0;
    virtual bool is_empty() = 0;
};
} // namespace kestrovia
