/*
 * Assembles the daemon's configuration: build() keeps the parts its caller supplied, makes
 * defaults for missing ones, prepares the directories and their permissions, and moves the result
 * into a const DaemonConfig. The order of its steps matters, because later parts borrow earlier
 * ones by pointer or reference and the permission step undoes modes set before it. Two effects
 * reach the whole process: the logger is installed globally, and a proxy found in the environment
 * becomes Qt's application proxy. The functions at the end derive that proxy and the names the
 * server certificate is made for.
 */
#include <kestrovia/cert/client_cert_store.h>
#include <kestrovia/cert/ssl_cert_provider.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_host/orlena_vm_image_host.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/namegen/petname_generator.h>
#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>
#include <kestrovia/platform/permission_utils.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/update/update_prompt.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/ssh/openssh_key_provider.h>
#include <kestrovia/utils/standard_paths.h>
#include <kestrovia/utils/validation.h>

#include <QDir>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QUrl>

#include <algorithm>
#include <array>
#include <filesystem>
#include <netdb.h>
#include <sys/socket.h>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
// 0711: the daemon's own, but clients may pass through to the files they are meant to read.
constexpr auto passable_mode =
    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
// Applies to the downloader that build() makes itself; one supplied by the caller keeps its own
// settings.
constexpr std::chrono::milliseconds download_timeout{10000};

// Callers that need the path keep the returned string rather than their argument.
QString make_directory(const QString& path, fs::perms mode = fs::perms::none)
{
    return Utils::instance().make_directory(QDir{path}, mode);
}

fs::path as_path(const QString& path)
{
    return platform::Platform::instance().qstring_to_path(path);
}

void set_passable(const QString& path)
{
    platform::Platform::instance().set_permissions(as_path(path), passable_mode, false);
}
} // namespace

// Takes over the owned parts by moving their pointers. The objects themselves stay where they are,
// so the raw pointers and references that build() handed out among them remain valid.
DaemonConfig::DaemonConfig(
    std::unique_ptr<URLDownloader> url_downloader, std::unique_ptr<VirtualMachineFactory> factory,
    std::unique_ptr<VMImageVault> vault, std::vector<std::unique_ptr<VMImageHost>> image_hosts,
    std::unique_ptr<NameGenerator> name_generator, std::unique_ptr<SSHKeyProvider> ssh_key_provider,
    std::unique_ptr<CertProvider> cert_provider, std::unique_ptr<CertStore> client_cert_store,
    std::unique_ptr<UpdatePrompt> update_prompt,
    std::shared_ptr<logging::MultiplexingLogger> logger,
    std::unique_ptr<QNetworkProxy> network_proxy,
    std::unique_ptr<AvailabilityZoneManager> az_manager, QString cache_directory,
    QString data_directory, std::string server_address, std::string ssh_username,
    std::chrono::hours image_refresh_timer)
    : url_downloader{std::move(url_downloader)}, factory{std::move(factory)},
      vault{std::move(vault)}, image_hosts{std::move(image_hosts)},
      name_generator{std::move(name_generator)}, ssh_key_provider{std::move(ssh_key_provider)},
      cert_provider{std::move(cert_provider)}, client_cert_store{std::move(client_cert_store)},
      update_prompt{std::move(update_prompt)}, logger{std::move(logger)}, network_proxy{std::move(
                                                                              network_proxy)},
      az_manager{std::move(az_manager)}, cache_directory{std::move(cache_directory)},
      data_directory{std::move(data_directory)}, server_address{std::move(server_address)},
      ssh_username{std::move(ssh_username)}, image_refresh_timer{image_refresh_timer}
{
}

DaemonConfig::~DaemonConfig()
{
    // Later lines, those of the members' destructors included, go to standard error.
    logging::set_logger(nullptr);
}

// Meant for a single call: the owned parts are moved out at the end, so a second call would build
// defaults in place of what the caller had supplied. The directories, address and user name are
// copied and would keep the values the first call settled on.
std::unique_ptr<const DaemonConfig> DaemonConfigBuilder::build()
{
    const auto& platform = platform::Platform::instance();

    if (!logger)
        logger = platform::make_platform_logger(verbosity_level);
    // From here the builder's own logger is null; the multiplexer owns it, shared between the
    // global logger and the finished config. Installing it first lets the steps below log through
    // it.
    auto multiplexing_logger = std::make_shared<logging::MultiplexingLogger>(std::move(logger));
    logging::set_logger(multiplexing_logger);

    const auto system_cert_dir = platform.path_to_qstring(platform.machine_data_directory());
    make_directory(system_cert_dir, passable_mode);

    const auto storage_root = platform.daemon_data_home();
    if (!storage_root.isEmpty())
        make_directory(storage_root);

    // The standard locations are made too: the permission step below needs them to exist.
    const auto& paths = StandardPaths::instance();
    // With a storage root R the defaults are R/cache and R/data; without one they are Qt's
    // standard locations. A directory the caller has set is taken as it is and not created by this
    // step.
    if (cache_directory.isEmpty())
        cache_directory = make_directory(
            storage_root.isEmpty() ? paths.writable_location(QStandardPaths::CacheLocation)
                                   : QDir{storage_root}.filePath(QStringLiteral("cache")));
    if (data_directory.isEmpty())
        data_directory = make_directory(
            storage_root.isEmpty() ? paths.writable_location(QStandardPaths::AppDataLocation)
                                   : QDir{storage_root}.filePath(QStringLiteral("data")));

    // Has to exist before the image hosts and the vault, which receive it as a raw pointer. The
    // zone manager likewise precedes the factory, which receives a reference to it.
    if (!url_downloader)
        url_downloader = std::make_unique<URLDownloader>(cache_directory, download_timeout);
    // Backends without zones (the legacy drivers) get the one stub zone.
    if (!az_manager)
    {
        if (platform::zones_supported())
            az_manager = std::make_unique<BaseAvailabilityZoneManager>(as_path(data_directory));
        else
            az_manager = std::make_unique<StubAvailabilityZoneManager>();
    }
    if (!factory)
        factory = platform::make_vm_factory(data_directory, *az_manager);
    if (!update_prompt)
        update_prompt = platform::make_update_prompt();
    // The defaults come as a pair and only for an empty list: a caller that supplies one host gets
    // just that host.
    if (image_hosts.empty())
    {
        image_hosts.push_back(std::make_unique<CustomVMImageHost>(url_downloader.get()));
        image_hosts.push_back(
            std::make_unique<OrlenaVMImageHost>(standard_orlena_remotes(), url_downloader.get()));
    }
    // The vault keeps its records beside the backend's other state.
    if (!vault)
    {
        // The vault gets plain pointers while the builder, and later the config, owns the hosts.
        // Moving the vector into the config does not relocate the hosts it points to.
        std::vector<VMImageHost*> hosts;
        for (const auto& host : image_hosts)
            hosts.push_back(host.get());
        const auto backend_dir = factory->get_backend_directory_name();
        const auto vault_cache = make_directory(utils::join_path(cache_directory, backend_dir));
        vault = factory->create_image_vault(
            std::move(hosts), url_downloader.get(), as_path(vault_cache),
            as_path(utils::join_path(data_directory, backend_dir)), days_to_expire);
    }
    if (!name_generator)
        name_generator = std::make_unique<PetnameGenerator>(1, '-');
    // Has to be settled before the certificate step, which derives the server's names from this
    // address.
    if (server_address.empty())
        server_address = platform::default_server_address();
    if (!ssh_key_provider)
        ssh_key_provider = std::make_unique<OpenSSHKeyProvider>(data_directory.toStdString());
    if (!client_cert_store)
        client_cert_store = std::make_unique<ClientCertStore>(data_directory);
    if (ssh_username.empty())
        ssh_username = "orlena";
    // Null is a valid result here and means that no proxy is configured. A proxy supplied by the
    // caller skips this call, and with it the setting of Qt's application proxy.
    if (!network_proxy)
        network_proxy = make_network_proxy();

    // Restrict first, then reopen the top directory: in the reverse order the restriction would
    // take away the execute bits that let clients pass through. Without a storage root the data
    // and cache directories are handled one by one, and only the data directory is reopened.
    const auto& permissions = PermissionUtils::instance();
    if (!storage_root.isEmpty())
    {
        permissions.restrict_permissions(as_path(storage_root));
        set_passable(storage_root);
    }
    else
    {
        permissions.restrict_permissions(as_path(data_directory));
        set_passable(data_directory);
        permissions.restrict_permissions(as_path(cache_directory));
    }
    // Clients read the root certificate from the system certificate directory, which the
    // restriction above has just closed when it lies below the restricted tree.
    set_passable(system_cert_dir);

    // Comes after the restriction, because the certificate directory lies below the data directory
    // and would otherwise lose its passable mode again.
    if (!cert_provider)
    {
        const auto cert_dir = make_directory(
            QDir{data_directory}.filePath(QStringLiteral("certificates")), passable_mode);
        cert_provider = std::make_unique<SSLCertProvider>(
            as_path(cert_dir), server_name_from_address(server_address),
            listen_names_from_address(server_address));
    }

    return std::make_unique<const DaemonConfig>(
        std::move(url_downloader), std::move(factory), std::move(vault), std::move(image_hosts),
        std::move(name_generator), std::move(ssh_key_provider), std::move(cert_provider),
        std::move(client_cert_store), std::move(update_prompt), std::move(multiplexing_logger),
        std::move(network_proxy), std::move(az_manager), cache_directory, data_directory,
        server_address, ssh_username, image_refresh_timer);
}

// The lower-case variable wins, and one that is set but empty counts as unset. With neither given,
// the result is null and Qt's application proxy is left alone.
std::unique_ptr<QNetworkProxy> make_network_proxy()
{
    auto proxy = qEnvironmentVariable("http_proxy");
    if (proxy.isEmpty())
        proxy = qEnvironmentVariable("HTTP_PROXY");
    if (proxy.isEmpty())
        return nullptr;
    // Without a scheme, "myproxy:3128" would be parsed as scheme "myproxy" and path "3128",
    // leaving no host.
    if (!proxy.contains(QStringLiteral("://")))
        proxy.prepend(QStringLiteral("http://"));

    const QUrl url{proxy, QUrl::TolerantMode};
    // A port the URL does not give is its scheme's: "no port" would become port 65535.
    constexpr int http_port = 80;
    const QNetworkProxy network_proxy{QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded),
                                      static_cast<quint16>(url.port(http_port)),
                                      url.userName(QUrl::FullyDecoded),
                                      url.password(QUrl::FullyDecoded)};
    QNetworkProxy::setApplicationProxy(network_proxy);
    return std::make_unique<QNetworkProxy>(network_proxy);
}

std::string server_name_from_address(const std::string& address)
{
    return utils::server_name_of(address);
}

// Collects the names and addresses by which clients may reach the server, for its certificate. The
// address's own name comes first; further ones follow without blanks or duplicates. Each kind of
// address returns early, so the resolver at the end is asked only about host names other than
// "localhost".
std::vector<std::string> listen_names_from_address(const std::string& address)
{
    const auto name = server_name_from_address(address);
    std::vector<std::string> names{name};
    const auto add = [&names](const std::string& other)
    {
        if (!other.empty() && std::find(names.begin(), names.end(), other) == names.end())
            names.push_back(other);
    };

    if (address.starts_with("unix:"))
        return names;
    if (name == "localhost")
    {
        add("127.0.0.1");
        add("::1");
        return names;
    }

    const QHostAddress literal{QString::fromStdString(name)};
    if (literal.isLoopback())
    {
        add("localhost");
        return names;
    }
    // A wildcard listens on all interfaces, so the machine's name and its present addresses are
    // listed; an address acquired later is not among them.
    if (literal == QHostAddress::AnyIPv4 || literal == QHostAddress::AnyIPv6)
    {
        add("localhost");
        add(QHostInfo::localHostName().toStdString());
        // Addresses with a scope id, such as link-local IPv6 ones, are left out: the scope names
        // an interface of this host and means nothing to another.
        for (const auto& interface_address : QNetworkInterface::allAddresses())
            if (interface_address.scopeId().isEmpty())
                add(interface_address.toString().toStdString());
        return names;
    }
    if (!literal.isNull())
        return names;

    // The zeroed family asks for IPv4 and IPv6 alike, and the stream type avoids repeated entries
    // for other socket types. The lookup blocks; if it fails, the name alone is returned and no
    // error is raised.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return names;
    // Frees the whole list on leaving the function, even if adding a name throws.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> resolved{found, ::freeaddrinfo};
    for (const auto* entry = resolved.get(); entry; entry = entry->ai_next)
    {
        // NI_NUMERICHOST writes the address as digits without a reverse lookup. An entry that
        // cannot be converted is skipped.
        std::array<char, NI_MAXHOST> text{};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0,
                          NI_NUMERICHOST) == 0)
            add(text.data());
    }
    return names;
}
} // namespace kestrovia
