#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine_factory.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine_factory.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/settings.h>

#include <stdexcept>

namespace kestrovia::platform
{
VirtualMachineFactory::UPtr make_vm_factory(const QString& data_dir,
                                            AvailabilityZoneManager& az_manager)
{
    const auto driver = Settings::instance().get(QStringLiteral("local.driver"));
    if (driver == QStringLiteral("hcs"))
        return std::make_unique<hyperv::HCSVirtualMachineFactory>(data_dir, az_manager);
    if (driver == QStringLiteral("hyperv"))
        return std::make_unique<HyperVVirtualMachineFactory>(data_dir, az_manager);
    // VBoxManage is looked up in the PATH the daemon was given, which is not extended here: a
    // folder added at run time would let whoever can write there supply the tool.
    if (driver == QStringLiteral("virtualbox"))
        return std::make_unique<VirtualBoxVirtualMachineFactory>(data_dir, az_manager);
    throw std::runtime_error{"Invalid virtualization driver set in the environment"};
}
} // namespace kestrovia::platform
