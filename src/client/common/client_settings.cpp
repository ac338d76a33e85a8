#include <kestrovia/cert/ssl_cert_provider.h>
#include <kestrovia/client/common/client_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/standard_logger.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/settings/persistent_settings_handler.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/specs/custom_setting_spec.h>
#include <kestrovia/utils/standard_paths.h>
#include <kestrovia/utils/validation.h>

#include <QDir>
#include <QtGlobal>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>

namespace kestrovia
{
std::string client::server_address()
{
    const auto address = qgetenv("KESTROVIA_SERVER_ADDRESS").toStdString();
    if (address.empty())
        return platform::default_server_address();

    utils::validate_server_address(address);
    return address;
}

std::unique_ptr<CertProvider> client::make_cert_provider()
{
    const auto data_location =
        StandardPaths::instance().writable_location(QStandardPaths::GenericDataLocation);
    const auto cert_dir = data_location + QStringLiteral("/kestrovia-client-certificate");
    return std::make_unique<SSLCertProvider>(
        platform::Platform::instance().qstring_to_path(cert_dir));
}

std::string client::root_certificate_pem()
{
    const auto root_cert =
        platform::Platform::instance().machine_data_directory() / "kestrovia_root_cert.pem";
    return Utils::instance().file_contents(
        platform::Platform::instance().path_to_qstring(root_cert));
}

grpc::SslCredentialsOptions client::tls_options(const CertProvider& cert_provider)
{
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = root_certificate_pem();
    options.pem_private_key = cert_provider.private_key_pem();
    options.pem_cert_chain = cert_provider.certificate_pem();
    return options;
}

std::shared_ptr<grpc::Channel> client::make_channel(const std::string& server_address,
                                                    const CertProvider& cert_provider)
{
    grpc::SslCredentialsOptions options;
    try
    {
        options = tls_options(cert_provider);
    }
    catch (const FileOpenFailedException&)
    {
        // No daemon has made its root certificate here yet. Trusting only the client's own
        // certificate, which signs no server, every call fails as one to an absent daemon does,
        // while the commands that need no daemon (help, version) still run.
        options.pem_root_certs = cert_provider.certificate_pem();
        options.pem_private_key = cert_provider.private_key_pem();
        options.pem_cert_chain = cert_provider.certificate_pem();
    }

    grpc::ChannelArguments arguments;
    // The daemon's certificate names every address it listens as: the client checks it against
    // the one it dials ("localhost" for a unix socket).
    arguments.SetSslTargetNameOverride(utils::server_name_of(server_address));
    // The daemon is local: a client that waits for it to come up (wait-ready) tries again every
    // second, not after a back-off that grows to minutes.
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    return grpc::CreateCustomChannel(server_address, grpc::SslCredentials(options), arguments);
}

QString client::settings_file_path()
{
    // A function-local static is initialised once, even when threads race for it.
    static const QString path = []
    {
        const auto file_name = QStringLiteral("%2%1").arg(QStringLiteral(".conf"));
        const QDir config_dir{
            StandardPaths::instance().writable_location(QStandardPaths::GenericConfigLocation)};
        return QDir{config_dir.filePath(QStringLiteral("kestrovia"))}.filePath(
            file_name.arg(QStringLiteral("kestrovia")));
    }();
    return path;
}

QString client::validate_primary_name(const QString& value)
{
    if (!value.isEmpty() && !utils::valid_hostname(value.toStdString()))
        throw InvalidSettingException{"client.primary-name", value.toStdString(),
                                      "Invalid hostname"};
    return value;
}

void client::register_settings_handlers()
{
    auto specs = platform::Platform::instance().extra_client_settings();
    specs.insert(std::make_unique<CustomSettingSpec>(
        QStringLiteral("client.primary-name"), QStringLiteral("primary"), validate_primary_name));

    Settings::instance().register_handler(
        std::make_unique<PersistentSettingsHandler>(settings_file_path(), std::move(specs)));
}

void client::set_standard_logger(logging::Level level)
{
    logging::set_logger(std::make_shared<logging::StandardLogger>(level));
}
} // namespace kestrovia
