// The identity of the daemon's RPC server (a server name given) or of one client (no server
// name), made with OpenSSL on P-256 keys and kept in PEM files.
//
// Server mode keeps a private root authority: its certificate in the system certificate
// directory, where clients read it, and a server certificate for the server name signed by it,
// which names the server name and every other name or address the server is reached at (host
// names as DNS entries, IPv4 and IPv6 addresses as IP entries). Existing files are re-used while
// the server certificate is for the server, names all of those, is signed by the root and is in
// its validity period; otherwise the whole chain is made anew. Client mode keeps one
// self-signed client certificate, re-used while its two files hold a certificate and its key;
// files that do not are kept aside ("<file>.corrupt") and a new identity is made. Private keys
// are owner-only from their creation, never made readable and then narrowed.
#pragma once

#include <kestrovia/cert/cert_provider.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
class SSLCertProvider : public CertProvider
{
public:
    // Every failure is an exception; a provider either holds a complete identity or none.
    explicit SSLCertProvider(const std::filesystem::path& cert_dir,
                             const std::string& server_name = {},
                             const std::vector<std::string>& other_names = {});

    std::string certificate_pem() const override;
    std::string private_key_pem() const override;

private:
    struct KeyCertificatePair
    {
        std::string certificate;
        std::string private_key;
    };

    static KeyCertificatePair client_identity(const std::filesystem::path& cert_dir);
    static KeyCertificatePair make_identity(const std::filesystem::path& cert_dir,
                                            const std::string& server_name,
                                            const std::vector<std::string>& other_names);

    const KeyCertificatePair identity;
};
} // namespace kestrovia
