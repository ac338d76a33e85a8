// The client certificate store in one PEM file, "authenticated-certs/kestrovia_client_certs.pem"
// below the daemon's data directory, mirrored in memory. Certificates are compared by their whole
// encoding; the list only grows, and the file and the list agree after every addition. Calls from
// several serving threads take turns.
#pragma once

#include <kestrovia/cert/cert_store.h>

#include <QDir>
#include <QString>

#include <mutex>
#include <string>
#include <vector>

namespace kestrovia
{
class ClientCertStore : public CertStore
{
public:
    explicit ClientCertStore(const QString& data_dir);

    // Throws "invalid certificate data", "failed to create file to store certificate" or
    // "failed to write certificate"; nothing changes then.
    void add_certificate(const std::string& pem_cert) override;
    std::string certificate_chain_pem() const override;
    bool verify_certificate(const std::string& pem_cert) override;
    bool is_empty() override;

private:
    // A certificate as its DER encoding and its standard PEM text.
    struct Certificate
    {
        std::string der;
        std::string pem;
    };

    QString store_file_path() const;

    const QDir cert_dir;
    std::vector<Certificate> authenticated_certs;
    mutable std::mutex mutex;
};
} // namespace kestrovia
