#include <kestrovia/logging/event_logger.h>
#include <kestrovia/platform/compute_network_mode.h>
#include <kestrovia/platform/host_interfaces.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/sshfs_server_process_spec.h>

#include <QFile>
#include <QSysInfo>
#include <fmt/format.h>

namespace kestrovia::platform
{
Platform::Platform(const PrivatePass& pass) noexcept : Singleton{pass} {}

std::map<std::string, HostInterfaceInfo> Platform::get_network_interfaces_info() const
{
    return host_network_interfaces();
}

bool Platform::subnet_used_locally(const Subnet& subnet) const
{
    return subnet_used_on_host(subnet);
}

bool Platform::is_backend_supported(const QString& driver) const
{
    return driver == QStringLiteral("hyperv") || driver == QStringLiteral("virtualbox") ||
           driver == QStringLiteral("hcs");
}

void Platform::setup_hook(bool) const {}

QString Platform::daemon_config_home() const
{
    // Through the singleton, so that a replacement's storage root is the one used.
    return Platform::instance().daemon_data_home();
}

QString Platform::default_driver() const
{
    return QStringLiteral("hcs");
}

QString Platform::default_privileged_mounts() const
{
    return QStringLiteral("false");
}

SettingSpec::Set Platform::extra_daemon_settings() const
{
    return {};
}

std::string Platform::bridge_nomenclature() const
{
    return "switch";
}

std::optional<std::string> Platform::host_network_restriction() const
{
    try
    {
        if (compute_network_mode() == ComputeNetworkMode::bridge)
            return std::nullopt;
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "Instances cannot be connected to other networks in the user network mode, where each "
           "instance has a network of the emulator's own that reaches only the host and, through "
           "it, the outside. To connect instances to the host's networks, run kestroviad as root "
           "with KESTROVIA_NETWORK_MODE=bridge: each network is then a Linux bridge on the host "
           "(with the ip tool and dnsmasq).";
}

Subnet Platform::zone_subnet_range(const std::filesystem::path&) const
{
    return Subnet{"10.97.0.0/16"};
}

std::filesystem::path Platform::qstring_to_path(const QString& text) const
{
    // File names are bytes here; Qt's own file classes encode and decode them this way.
    return std::filesystem::path{QFile::encodeName(text).toStdString()};
}

QString Platform::path_to_qstring(const std::filesystem::path& path) const
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

std::unique_ptr<logging::Logger> make_platform_logger(logging::Level level)
{
    return std::make_unique<logging::EventLogger>(level);
}

std::unique_ptr<Process> make_process(std::unique_ptr<ProcessSpec>&& spec)
{
    return ProcessFactory::instance().create_process(std::move(spec));
}

std::unique_ptr<Process> make_mount_server_process(const SSHFSServerConfig& config)
{
    return make_process(std::make_unique<SSHFSServerProcessSpec>(config));
}

std::string default_server_address()
{
    return "localhost:25051";
}

std::string host_version()
{
    return fmt::format("{}-{}", QSysInfo::productType().toStdString(),
                       QSysInfo::productVersion().toStdString());
}

std::string to_narrow(std::u16string_view text)
{
    if (text.empty())
        return {};
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}
} // namespace kestrovia::platform
