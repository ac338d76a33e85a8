/*
 * Registers the installing user's certificate with the daemon, then installs the systemd unit. An
 * exception from the first step leaves the unit unwritten. A QCoreApplication must exist and carry
 * the daemon's name beforehand, since Qt derives the program's path and its application data
 * folder from it.
 */
#include "daemon_install.h"

#include "systemd_service.h"

#include <kestrovia/cert/client_cert_store.h>
#include <kestrovia/cert/ssl_cert_provider.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/standard_paths.h>

#include <QCoreApplication>
#include <QDir>

#include <filesystem>

namespace kestrovia
{
void install_client_certificate()
{
    const auto storage_root = platform::Platform::instance().daemon_config_home();
    // A storage root of /srv/k gives /srv/k/data.
    const auto data_directory =
        storage_root.isEmpty()
            ? StandardPaths::instance().writable_location(QStandardPaths::AppDataLocation)
            : QDir{storage_root}.filePath(QStringLiteral("data"));

    ClientCertStore store{data_directory};
    if (!store.is_empty())
        return;

    // The identity directory that the user's command-line client uses.
    const auto identity_directory =
        StandardPaths::instance().writable_location(QStandardPaths::GenericDataLocation) +
        QStringLiteral("/kestrovia-client-certificate");
    // The directory is made before the provider is given its path. Only the certificate's PEM text
    // goes into the store.
    Utils::instance().make_directory(QDir{identity_directory}, std::filesystem::perms::none);
    const SSLCertProvider identity{
        platform::Platform::instance().qstring_to_path(identity_directory)};
    store.add_certificate(identity.certificate_pem());
}

void install_daemon()
{
    install_client_certificate();
    // An unset KESTROVIA_STORAGE is passed on as an empty string.
    daemon::install_systemd_unit(daemon::systemd_unit_directory(),
                                 QCoreApplication::applicationFilePath().toStdString(),
                                 qEnvironmentVariable("KESTROVIA_STORAGE"));
}
} // namespace kestrovia
