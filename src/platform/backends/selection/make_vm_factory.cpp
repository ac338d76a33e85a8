#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine_factory.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/settings.h>

#include <fmt/format.h>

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
    // The VirtualBox backend is not part of this build.
    if (driver == QStringLiteral("virtualbox"))
        throw std::runtime_error{
            fmt::format("The virtualization driver `{}` is not available on this platform",
                        driver.toStdString())};
    throw std::runtime_error{"Invalid virtualization driver set in the environment"};
}
} // namespace kestrovia::platform
