/*
 * Runs one SSH query in the guest, has its output parsed into the item, then appends the
 * instance's addresses to the details of that same item.
 */
#include "runtime_instance_info_helper.h"

#include <kestrovia/rpc/runtime_info.h>
#include <kestrovia/virtual_machine.h>

#include <optional>
#include <vector>

namespace kestrovia
{
void RuntimeInstanceInfoHelper::populate_runtime_info(VirtualMachine& vm, DetailedInfoItem& item,
                                                      const std::string& fallback_release,
                                                      bool parallel)
{
    // Quiet: the long command line goes to the trace log only.
    const auto output = vm.ssh_query(runtime_info_command(parallel));
    apply_runtime_info(output, fallback_release, item);

    // Stays empty when the instance reports no management address; ordered_ipv4 then has only the
    // full list to work from.
    std::optional<std::string> management;
    if (const auto address = vm.management_ipv4())
        management = address->as_string();
    std::vector<std::string> all;
    for (const auto& address : vm.get_all_ipv4())
        all.push_back(address.as_string());

    // Returns the details already in the item, if there are some, so the addresses join them.
    auto& details = *item.mutable_instance_info();
    for (auto& address : ordered_ipv4(management, all))
        details.add_ipv4(std::move(address));
}
} // namespace kestrovia
