#include <kestrovia/daemon/runtime_instance_info_helper.h>
#include <kestrovia/rpc/runtime_info.h>
#include <kestrovia/virtual_machine.h>

namespace kestrovia
{
GuestFigures RuntimeInstanceInfoHelper::fetch(VirtualMachine& vm, bool parallel,
                                              bool addresses_only)
{
    GuestFigures figures;
    const auto management = vm.management_ipv4();
    if (!management)
        return figures;
    figures.reachable = true;
    figures.management_address = management->as_string();
    // Quiet: the long command line goes to the trace log only.
    if (!addresses_only)
        figures.runtime_output = vm.ssh_exec(runtime_info_command(parallel), true);
    for (const auto& address : vm.get_all_ipv4())
        figures.addresses.push_back(address.as_string());
    return figures;
}

void RuntimeInstanceInfoHelper::apply(const GuestFigures& figures,
                                      const std::string& fallback_release, DetailedInfoItem& item)
{
    if (!figures.reachable)
        return;
    apply_runtime_info(figures.runtime_output, fallback_release, item);
    auto& details = *item.mutable_instance_info();
    for (auto& address : ordered_ipv4(figures.management_address, figures.addresses))
        details.add_ipv4(std::move(address));
}

void RuntimeInstanceInfoHelper::populate_runtime_info(VirtualMachine& vm, DetailedInfoItem& item,
                                                      const std::string& fallback_release,
                                                      bool parallel)
{
    apply(fetch(vm, parallel), fallback_release, item);
}
} // namespace kestrovia
