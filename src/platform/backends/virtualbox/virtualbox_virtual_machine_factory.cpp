#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/platform/backends/virtualbox/vboxmanage.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine_factory.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/qemuimg_process_spec.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;
namespace vb = kestrovia::virtualbox;

constexpr auto backend_directory = "virtualbox";
constexpr auto networks_category = "virtualbox factory";

// An adapter of VirtualBox's list that the host does not know: left out of the list.
struct VirtualBoxNetworkException : public std::runtime_error
{
    using std::runtime_error::runtime_error;
};

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

QString path_text(const fs::path& path)
{
    return platform::Platform::instance().path_to_qstring(path);
}

const HostInterfaceInfo& platform_interface(const std::map<std::string, HostInterfaceInfo>& host,
                                            const std::string& name)
{
    if (const auto found = host.find(name); found != host.end())
        return found->second;
    // VirtualBox may name an adapter by the host's long description of it.
    for (const auto& [key, info] : host)
        if (info.description == name)
            return info;
    throw VirtualBoxNetworkException{
        fmt::format("Network interface \"{}\" not recognized by platform", name)};
}

NetworkInterfaceInfo
parse_bridged_interface_block(const QString& block,
                              const std::map<std::string, HostInterfaceInfo>& host)
{
    static const QRegularExpression name_line{
        QStringLiteral(R"(^Name: +(?<name>.+?)(: (?<description>.+))?\r?$)"),
        QRegularExpression::MultilineOption};
    static const QRegularExpression type_line{QStringLiteral(R"(^MediumType: +(?<type>\w+)\r?$)"),
                                              QRegularExpression::MultilineOption};
    static const QRegularExpression wireless_line{
        QStringLiteral(R"(^Wireless: +(?<wireless>\w+)\r?$)"), QRegularExpression::MultilineOption};

    const auto name_match = name_line.match(block);
    if (!name_match.hasMatch())
        throw std::runtime_error{
            fmt::format("Unexpected data from VBoxManage: \"{}\"", block.toStdString())};

    const auto& known = platform_interface(host, name_match.captured(u"name").toStdString());
    const auto vbox_type = type_line.match(block).captured(u"type").toStdString();
    const auto vbox_description = name_match.captured(u"description").toStdString();
    const bool wireless = wireless_line.match(block).captured(u"wireless") == QStringLiteral("Yes");

    NetworkInterfaceInfo info;
    info.id = known.id;
    if (!vbox_description.empty())
    {
        info.type = wireless                                      ? "wifi"
                    : vbox_description.starts_with("Thunderbolt") ? "thunderbolt"
                                                                  : vbox_type;
        info.description = vbox_description;
        return info;
    }
    info.type = wireless ? "wifi" : known.type.empty() ? "unknown" : known.type;
    info.description = known.description;
    return info;
}
} // namespace

VirtualBoxVirtualMachineFactory::VirtualBoxVirtualMachineFactory(
    const QString& data_dir, AvailabilityZoneManager& az_manager)
    : BaseVirtualMachineFactory{
          Utils::instance().compose_instances_dir(
              data_dir, QString::fromLatin1(backend_directory),
              QString::fromUtf8(instances_subdir.data(),
                                static_cast<qsizetype>(instances_subdir.size()))),
          az_manager}
{
}

AvailabilityZone& VirtualBoxVirtualMachineFactory::first_zone() const
{
    return az_manager.get_zone(az_manager.get_default_zone_name());
}

VirtualMachine::UPtr
VirtualBoxVirtualMachineFactory::create_virtual_machine(const VirtualMachineDescription& desc,
                                                        const SSHKeyProvider& key_provider,
                                                        VMStatusMonitor& monitor)
{
    const QDir instance_dir{get_instance_directory(desc.vm_name)};
    return std::make_unique<VirtualBoxVirtualMachine>(desc, monitor, key_provider, first_zone(),
                                                      instance_dir);
}

VirtualMachine::UPtr VirtualBoxVirtualMachineFactory::clone_vm_impl(
    const std::string& src_name, const VMSpecs&, const VirtualMachineDescription& desc,
    VMStatusMonitor& monitor, const SSHKeyProvider& key_provider)
{
    const QDir instance_dir{get_instance_directory(desc.vm_name)};
    return std::make_unique<VirtualBoxVirtualMachine>(src_name, desc, monitor, key_provider,
                                                      first_zone(), instance_dir);
}

void VirtualBoxVirtualMachineFactory::prepare_networking(std::vector<NetworkInterface>&) {}

VMImage VirtualBoxVirtualMachineFactory::prepare_source_image(const VMImage& source_image)
{
    const auto& platform = platform::Platform::instance();
    const auto source = path_text(source_image.path);
    const QFileInfo source_info{source};
    const auto target =
        QStringLiteral("%1/%2.vdi").arg(source_info.path(), source_info.completeBaseName());
    const auto target_path = platform.qstring_to_path(target);

    // A source named ".vdi" would be converted into itself, which destroys it.
    if (QFileInfo{target}.absoluteFilePath() == source_info.absoluteFilePath())
        return source_image;

    // The tool is told the format, so that it never guesses one from a downloaded file's content,
    // and it writes under a name of its own: a failed or interrupted conversion leaves no disk
    // that looks complete.
    const auto partial_path = fs::path{target_path} += ".part";
    const QStringList arguments{
        QStringLiteral("convert"),
        QStringLiteral("-f"),
        QString::fromStdString(backend::probe_image_format(source_image.path)),
        QStringLiteral("-O"),
        QStringLiteral("vdi"),
        vb::path_argument(source_image.path),
        path_text(partial_path)};
    auto process = ProcessFactory::instance().create_process(
        std::make_unique<QemuImgProcessSpec>(arguments, source_image.path, partial_path));
    const auto state = process->execute(conversion_timeout_ms);

    std::error_code ignored;
    if (!state.completed_successfully())
    {
        const auto errors = process->read_all_standard_error().toStdString();
        if (process->running())
            process->kill();
        process.reset();
        fs::remove(partial_path, ignored);
        throw std::runtime_error{
            fmt::format("Conversion of image to VDI failed ({}) with the following output:\n{}",
                        state.failure_message().toStdString(), errors)};
    }

    fs::rename(partial_path, target_path, ignored);
    if (!fs::exists(target_path, ignored))
    {
        fs::remove(partial_path, ignored);
        throw std::runtime_error{"vdi image file is missing"};
    }

    auto image = source_image;
    image.path = target_path;
    return image;
}

void VirtualBoxVirtualMachineFactory::prepare_instance_image(const VMImage& instance_image,
                                                             const VirtualMachineDescription& desc)
{
    const auto image = vb::path_argument(instance_image.path);
    vb::run_or_throw({QStringLiteral("internalcommands"), QStringLiteral("sethduuid"), image},
                     "Could not generate a new UUID: {}", "utils");
    // A disk smaller than recorded would fail the guest later and less clearly: the launch fails.
    vb::run_or_throw({QStringLiteral("modifyhd"), image, QStringLiteral("--resize"),
                      QString::number(desc.disk_space.in_megabytes())},
                     "Could not resize image: {}", desc.vm_name);
}

void VirtualBoxVirtualMachineFactory::hypervisor_health_check() {}

QString VirtualBoxVirtualMachineFactory::get_backend_directory_name() const
{
    return QString::fromLatin1(backend_directory);
}

std::string VirtualBoxVirtualMachineFactory::backend_driver_name() const
{
    return backend_directory;
}

std::string VirtualBoxVirtualMachineFactory::get_backend_version_string() const
{
    return backend_directory;
}

bool VirtualBoxVirtualMachineFactory::supports_availability_zones() const
{
    return false;
}

std::vector<NetworkInterfaceInfo> VirtualBoxVirtualMachineFactory::networks() const
{
    const auto run = vb::run_vboxmanage(
        {QStringLiteral("list"), QStringLiteral("-l"), QStringLiteral("bridgedifs")});
    // A tool that never ended by itself (it could not start, crashed or hung) has listed
    // nothing: that is a failure, not a host without interfaces.
    if (!run.state.exit_code)
        throw std::runtime_error{
            fmt::format("Cannot list the host's interfaces: {}", run.error_text.toStdString())};
    const auto output = QString::fromUtf8(run.output.trimmed());
    static const QRegularExpression blank_line{QStringLiteral(R"(\r?\n\r?\n)")};
    const auto blocks = output.split(blank_line, Qt::SkipEmptyParts);
    lg::log_info(networks_category, "VirtualBox found {} interface(s)", blocks.size());

    const auto host = platform::Platform::instance().get_network_interfaces_info();
    std::vector<NetworkInterfaceInfo> interfaces;
    for (const auto& block : blocks)
    {
        try
        {
            interfaces.push_back(parse_bridged_interface_block(block, host));
        }
        catch (const VirtualBoxNetworkException& e)
        {
            lg::log_warning(networks_category, "{}", e.what());
        }
    }
    return interfaces;
}

void VirtualBoxVirtualMachineFactory::remove_resources_for_impl(const std::string& name)
{
    const auto vm = text(name);
    const auto info =
        vb::run_vboxmanage({QStringLiteral("showvminfo"), vm, QStringLiteral("--machinereadable")});
    static const QRegularExpression seed_medium{
        QStringLiteral(R"|("SATA_0-1-0"="(?!emptydrive)(.+)")|")};
    const auto seed = seed_medium.match(QString::fromUtf8(info.output));

    vb::run_for_status({QStringLiteral("controlvm"), vm, QStringLiteral("poweroff")},
                       "Could not power off VM: {}", name, lg::Level::warning);
    vb::run_for_status({QStringLiteral("unregistervm"), vm, QStringLiteral("--delete")},
                       "Could not unregister VM: {}", name, lg::Level::error);
    if (seed.hasMatch())
        vb::run_for_status({QStringLiteral("closemedium"), QStringLiteral("dvd"), seed.captured(1)},
                           "Could not unregister bootquill medium: {}", name, lg::Level::warning);
    else
        lg::log_warning(name, "Could not find the bootquill ISO path for removal.");
}
} // namespace kestrovia
