// The client's own settings: where the daemon is, which client-side keys exist and in which file
// they persist, and the logger a command line asks for.
#pragma once

#include <kestrovia/logging/level.h>

#include <QString>
#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

namespace kestrovia
{
class CertProvider;
}

namespace kestrovia::client
{
// KESTROVIA_SERVER_ADDRESS when set and not empty (checked, and refused with the address
// validator's std::runtime_error), else the platform's default address.
std::string server_address();

// The client's own identity in "<generic data location>/kestrovia-client-certificate": made on
// first use (the key readable by its owner alone from the start), re-used afterwards.
std::unique_ptr<CertProvider> make_cert_provider();

// The daemon's root certificate as PEM text, read from the machine's data directory; a missing
// file throws FileOpenFailedException.
std::string root_certificate_pem();

// Trust in the daemon's root certificate (root_certificate_pem) and the client's own certificate
// and key.
grpc::SslCredentialsOptions tls_options(const CertProvider& cert_provider);

// A TLS channel to the daemon, which must present a certificate for "localhost" whatever the
// address names. Nothing connects until the first call.
std::shared_ptr<grpc::Channel> make_channel(const std::string& server_address,
                                            const CertProvider& cert_provider);

// "<generic configuration location>/kestrovia/kestrovia.conf", computed once per process.
QString settings_file_path();

// The client's persistent handler of the platform's extra client keys and client.primary-name
// (default "primary"), registered once for the whole process.
void register_settings_handlers();

// The empty value (no primary instance) or a valid host name; anything else is refused with
// InvalidSettingException and the reason "Invalid hostname".
QString validate_primary_name(const QString& value);

// Installs, shared, a standard logger at that level as the process-wide logger.
void set_standard_logger(logging::Level level);
} // namespace kestrovia::client
