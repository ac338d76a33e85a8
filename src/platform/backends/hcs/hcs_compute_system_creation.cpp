// How an HCS instance gets its compute system: open the one named after the instance, or build it
// from the description (endpoints first, then the system, then the access grants), undoing what
// was done when a step fails.
#include "rollback_guard.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/hcs_resources.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <algorithm>

namespace kestrovia::hyperv
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;
using hcn::CreateEndpointParameters;
using hcn::HCNWrapper;
using hcs::HCSWrapper;

std::string dashed_mac(std::string mac_address)
{
    std::replace(mac_address.begin(), mac_address.end(), ':', '-');
    return mac_address;
}

CreateEndpointParameters endpoint_for(const std::string& network_guid,
                                      const std::string& mac_address, const std::string& name)
{
    return {network_guid, endpoint_guid_for_mac(mac_address), dashed_mac(mac_address), name};
}
} // namespace

bool HCSVirtualMachine::ensure_compute_system()
{
    const std::lock_guard change{compute_system_change};
    if (open_existing_compute_system())
        return false;

    const bool restoring = saved_state_file_exists();
    if (!restoring &&
        !remove_stale_management_ip_entries(network_guid, description.default_mac_address))
        lg::log_warning(vm_name(), "Could not remove all stale management IP entries");

    const auto endpoints = resolve_network_endpoints();
    create_endpoints(endpoints);
    hcs::HcsSystemHandle made;

    // From here until the grants are done, a failure takes the compute system and every endpoint
    // of the instance away again.
    RollbackGuard rollback{
        vm_name(), [this, &endpoints, &made]
        {
            if (made)
                top_catch_all(vm_name(),
                              [&made] { HCSWrapper::instance().terminate_compute_system(made); });
            made.reset();
            for (const auto& endpoint : endpoints)
                top_catch_all(vm_name(), [&endpoint]
                              { HCNWrapper::instance().delete_endpoint(endpoint.endpoint_guid); });
        }};

    hcs::CreateComputeSystemParameters params;
    params.name = vm_name();
    params.memory_size_mb = static_cast<std::uint32_t>(description.mem_size.in_megabytes());
    params.processor_count = static_cast<std::uint32_t>(description.num_cores);
    params.scsi_devices = {
        {hcs::HcsScsiDeviceType::VirtualDisk(), "Primary disk", description.image.path, false},
        {hcs::HcsScsiDeviceType::Iso(), "bootquill ISO file", fs::path{description.bootquill_iso},
         true}};
    for (const auto& endpoint : endpoints)
        params.network_adapters.push_back({endpoint.endpoint_guid, *endpoint.mac_address});
    params.guest_state_file_path = guest_state_file_path();
    params.runtime_state_file_path = runtime_state_file_path();
    if (restoring)
        params.saved_state_file_path = saved_state_file_path();

    if (const auto result = HCSWrapper::instance().create_compute_system(params, made); !result)
        throw CreateComputeSystemException{"create_compute_system failed with {}", result.code};

    for (const auto& attachment : params.scsi_devices)
        grant_attachment_access(attachment);
    grant_access({platform::Platform::instance().qstring_to_path(instance_dir.absolutePath())});

    rollback.dismiss();
    hold_compute_system({std::move(made), described_shape(), restoring});
    register_event_callback();
    return true;
}

std::vector<CreateEndpointParameters> HCSVirtualMachine::resolve_network_endpoints() const
{
    const auto name = endpoint_name_for_instance(vm_name());
    std::vector<CreateEndpointParameters> endpoints{
        endpoint_for(network_guid, description.default_mac_address, name)};

    for (const auto& interface : description.extra_interfaces)
    {
        const auto network = resolve_network_for_interface(interface);
        if (!network)
            throw CreateEndpointException{
                "Could not resolve network `{}` for interface {}: it is missing, ambiguous, or "
                "networks could not be listed",
                interface.id, interface.mac_address};
        endpoints.push_back(endpoint_for(*network, interface.mac_address, name));
    }
    return endpoints;
}

void HCSVirtualMachine::create_endpoints(
    const std::vector<CreateEndpointParameters>& endpoints) const
{
    const auto& hcn = HCNWrapper::instance();
    std::vector<std::string> created;
    for (const auto& endpoint : endpoints)
    {
        // A leftover of an earlier run under the same GUID would make the creation fail.
        if (hcn.delete_endpoint(endpoint.endpoint_guid))
            lg::log_warning(vm_name(), "Endpoint {} was already present, removed it.",
                            endpoint.endpoint_guid);

        if (const auto result = hcn.create_endpoint(endpoint); !result)
        {
            for (const auto& guid : created)
            {
                const auto deleted = hcn.delete_endpoint(guid);
                lg::log_warning(vm_name(),
                                "Removing endpoint {} due to failed operation, result {}", guid,
                                deleted);
            }
            throw CreateEndpointException{"create_endpoint failed with {}, endpoint details: {}",
                                          result.code, hcn::render_document(endpoint)};
        }
        created.push_back(endpoint.endpoint_guid);
    }
}

void HCSVirtualMachine::grant_attachment_access(const hcs::HcsScsiDevice& attachment) const
{
    if (attachment.type != hcs::HcsScsiDeviceType::VirtualDisk())
    {
        grant_access({attachment.path});
        return;
    }

    // A differencing disk is opened with every disk it is built on.
    std::vector<fs::path> chain;
    if (virtdisk::VirtDiskWrapper::instance().list_virtual_disk_chain(attachment.path, chain))
        grant_access(std::move(chain));
}

void HCSVirtualMachine::grant_access(std::vector<fs::path> paths) const
{
    const auto& files = FileOps::instance();
    // The list grows while it is walked: a link's target is granted in its turn.
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        const auto path = paths[i];
        std::error_code ignored;
        lg::log_debug(vm_name(), "Granting access to path `{}`, exists? {}", path.string(),
                      files.exists(path, ignored));
        // A path that does not exist is no link; it is granted all the same.
        if (fs::is_symlink(files.symlink_status(path, ignored)))
            paths.push_back(fs::canonical(path));

        if (const auto result = HCSWrapper::instance().grant_vm_access(vm_name(), path); !result)
            lg::log_error(vm_name(), "Could not grant access for the path `{}`, error code: {}",
                          path.string(), result);
    }
}
} // namespace kestrovia::hyperv
