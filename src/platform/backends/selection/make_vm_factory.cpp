#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine_factory.h>
#include <kestrovia/platform/backends/virtualbox/vboxmanage.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine_factory.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/settings.h>

#include <QDir>

#include <stdexcept>

namespace kestrovia::platform
{
namespace
{
// Adds the folder at the end of the process's PATH, unless it is listed already. An empty PATH
// gets no separator: an empty entry would stand for the working folder.
void append_to_path(const QString& folder)
{
    auto path = qEnvironmentVariable("PATH");
    if (path.split(QDir::listSeparator()).contains(folder))
        return;
    if (!path.isEmpty())
        path += QDir::listSeparator();
    qputenv("PATH", (path + folder).toLocal8Bit());
}
} // namespace

VirtualMachineFactory::UPtr make_vm_factory(const QString& data_dir,
                                            AvailabilityZoneManager& az_manager)
{
    const auto driver = Settings::instance().get(QStringLiteral("local.driver"));
    if (driver == QStringLiteral("hcs"))
        return std::make_unique<hyperv::HCSVirtualMachineFactory>(data_dir, az_manager);
    if (driver == QStringLiteral("hyperv"))
        return std::make_unique<HyperVVirtualMachineFactory>(data_dir, az_manager);
    if (driver == QStringLiteral("virtualbox"))
    {
        // VirtualBox's own folder, for a PATH that does not name it.
        append_to_path(QString::fromLatin1(virtualbox::default_installation_folder));
        return std::make_unique<VirtualBoxVirtualMachineFactory>(data_dir, az_manager);
    }
    throw std::runtime_error{"Invalid virtualization driver set in the environment"};
}

bool zones_supported()
{
    const auto driver = Settings::instance().get(QStringLiteral("local.driver"));
    return driver != QStringLiteral("hyperv") && driver != QStringLiteral("virtualbox");
}
} // namespace kestrovia::platform
