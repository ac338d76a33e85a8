#include <kestrovia/logging/log.h>
#include <kestrovia/network/trusted_certificates.h>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <mutex>
#include <set>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "url downloader";
std::mutex configuration_mutex;
// The files added so far: reading the system's authorities again costs a noticeable time.
std::set<QString> added_files;
} // namespace

int add_trusted_certificates(const QString& pem_file)
{
    const auto certificates = QSslCertificate::fromPath(pem_file, QSsl::Pem);
    if (certificates.isEmpty())
        throw std::runtime_error{"no certificate in \"" + pem_file.toStdString() + "\""};

    std::lock_guard lock{configuration_mutex};
    auto configuration = QSslConfiguration::defaultConfiguration();
    auto authorities = configuration.caCertificates();
    // An empty list means that the system's authorities are loaded on demand; setting any list
    // turns that off, so the system's must be listed explicitly to stay trusted.
    if (authorities.isEmpty())
        authorities = QSslConfiguration::systemCaCertificates();

    int added = 0;
    for (const auto& certificate : certificates)
    {
        if (authorities.contains(certificate))
            continue;
        authorities.append(certificate);
        ++added;
    }
    if (added == 0)
        return 0;
    configuration.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return added;
}

void trust_certificates_from_environment()
{
    const auto pem_file = qEnvironmentVariable("SSL_CERT_FILE");
    if (pem_file.isEmpty())
        return;
    {
        std::lock_guard lock{configuration_mutex};
        if (!added_files.insert(pem_file).second)
            return;
    }
    try
    {
        if (add_trusted_certificates(pem_file) > 0)
            logging::log_debug(category, "Trusting the certificate authorities of {}",
                               pem_file.toStdString());
    }
    catch (const std::exception& e)
    {
        logging::log_warning(category, "Ignoring SSL_CERT_FILE: {}", e.what());
    }
}
} // namespace kestrovia
