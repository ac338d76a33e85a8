// What the Daemon is built from and owns for its life: downloader, image hosts, name generator,
// SSH key and certificate providers, client certificate store, logger, proxy, directories and
// address. A DaemonConfigBuilder collects what the command line gives; build() fills every member
// still empty with its default, creates the directories, installs the process-wide logger and
// hands everything to a new, immutable configuration.
//
// The backend factory is the one that the "local.driver" setting selects, and the image vault
// the one made over the image hosts in the factory's backend directory.
#pragma once

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/cert/cert_store.h>
#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/namegen/name_generator.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/platform/update/update_prompt.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/vm_factory.h>

#include <QNetworkProxy>
#include <QString>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrovia
{
struct DaemonConfig : private DisabledCopyMove
{
    DaemonConfig(std::unique_ptr<URLDownloader> url_downloader,
                 std::unique_ptr<VirtualMachineFactory> factory,
                 std::unique_ptr<VMImageVault> vault,
                 std::vector<std::unique_ptr<VMImageHost>> image_hosts,
                 std::unique_ptr<NameGenerator> name_generator,
                 std::unique_ptr<SSHKeyProvider> ssh_key_provider,
                 std::unique_ptr<CertProvider> cert_provider,
                 std::unique_ptr<CertStore> client_cert_store,
                 std::unique_ptr<UpdatePrompt> update_prompt,
                 std::shared_ptr<logging::MultiplexingLogger> logger,
                 std::unique_ptr<QNetworkProxy> network_proxy,
                 std::unique_ptr<AvailabilityZoneManager> az_manager, QString cache_directory,
                 QString data_directory, std::string server_address, std::string ssh_username,
                 std::chrono::hours image_refresh_timer);
    // Uninstalls the process-wide logger first, then releases the members in reverse order.
    ~DaemonConfig();

    // The image hosts keep plain pointers to the downloader: it is declared first so that it
    // goes last.
    const std::unique_ptr<URLDownloader> url_downloader;
    const std::unique_ptr<VirtualMachineFactory> factory;
    const std::unique_ptr<VMImageVault> vault;
    const std::vector<std::unique_ptr<VMImageHost>> image_hosts;
    const std::unique_ptr<NameGenerator> name_generator;
    const std::unique_ptr<SSHKeyProvider> ssh_key_provider;
    const std::unique_ptr<CertProvider> cert_provider;
    const std::unique_ptr<CertStore> client_cert_store;
    const std::unique_ptr<UpdatePrompt> update_prompt;
    const std::shared_ptr<logging::MultiplexingLogger> logger;
    const std::unique_ptr<QNetworkProxy> network_proxy; // empty without a proxy
    const std::unique_ptr<AvailabilityZoneManager> az_manager;
    const QString cache_directory;
    const QString data_directory;
    const std::string server_address;
    const std::string ssh_username;
    const std::chrono::hours image_refresh_timer;
};

struct DaemonConfigBuilder
{
    // Members left empty get their defaults. Errors of the providers, the store and the
    // directories propagate; what was made before stays here and goes with the builder.
    std::unique_ptr<const DaemonConfig> build();

    std::unique_ptr<URLDownloader> url_downloader;
    std::unique_ptr<VirtualMachineFactory> factory;
    std::unique_ptr<VMImageVault> vault;
    std::vector<std::unique_ptr<VMImageHost>> image_hosts;
    std::unique_ptr<NameGenerator> name_generator;
    std::unique_ptr<SSHKeyProvider> ssh_key_provider;
    std::unique_ptr<CertProvider> cert_provider;
    std::unique_ptr<CertStore> client_cert_store;
    std::unique_ptr<UpdatePrompt> update_prompt;
    std::unique_ptr<logging::Logger> logger;
    std::unique_ptr<QNetworkProxy> network_proxy;
    std::unique_ptr<AvailabilityZoneManager> az_manager;
    QString cache_directory;
    QString data_directory;
    std::string server_address;
    std::string ssh_username;
    std::chrono::hours image_refresh_timer{6};
    int days_to_expire{14};
    logging::Level verbosity_level{logging::Level::info};
};

// The HTTP proxy that "http_proxy" (or, when that is empty or unset, "HTTP_PROXY") names, made the
// application-wide proxy of Qt's network access; none without either. A proxy given without a
// port is on port 80, the port of its "http://" address.
std::unique_ptr<QNetworkProxy> make_network_proxy();

// The host name the daemon's certificate is made for: the host of "host:port", the address of
// "[IPv6 address]:port", "localhost" for a "unix:" socket address.
std::string server_name_from_address(const std::string& address);

// Every name and address that clients reach a daemon listening at the address by, its server
// name first: "localhost" for a unix socket; "localhost" and both loopback addresses for
// "localhost"; "localhost" beside a loopback address; beside a host name, the addresses it
// resolves to; for an address of every interface (0.0.0.0, ::), "localhost", the machine's name
// and the addresses of its interfaces.
std::vector<std::string> listen_names_from_address(const std::string& address);
} // namespace kestrovia
