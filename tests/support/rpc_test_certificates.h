// TLS identities made for one test run: a certificate authority that issues server and client
// certificates, and self-signed certificates like the ones clients make for themselves.
#pragma once

#include <memory>
#include <string>

namespace kestrovia::test
{
struct TlsIdentity
{
    std::string certificate_pem;
    std::string private_key_pem;
};

class TestCertificateAuthority
{
public:
    // A fresh authority with its own key; nothing is written to disk.
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The authority's certificate, to be trusted as a root.
    const std::string& root_pem() const noexcept;

    // A server certificate for "localhost", the name a channel to a unix socket checks.
    TlsIdentity issue_server(const std::string& common_name = "localhost") const;
    // A client certificate.
    TlsIdentity issue_client(const std::string& common_name) const;

    // A certificate signed by its own key, issued by no authority.
    static TlsIdentity self_signed(const std::string& common_name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace kestrovia::test
