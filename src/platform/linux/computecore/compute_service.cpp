#include "system_files.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_api.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_api.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>
#include <kestrovia/platform/linux/compute/compute_root.h>
#include <kestrovia/platform/linux/computecore/compute_service.h>
#include <kestrovia/platform/linux/computecore/linux_hcs_api.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/linux/computenetwork/linux_hcn_api.h>
#include <kestrovia/platform/linux/virtdisk/linux_virtdisk_api.h>
#include <kestrovia/utils/interrupted_writes.h>
#include <kestrovia/utils/top_catch_all.h>

namespace kestrovia::hyperv
{
void install_linux_compute_service()
{
    Singleton<virtdisk::VirtDiskAPI>::replace<virtdisk::LinuxVirtDiskAPI>();
    Singleton<hcn::HCNAPI>::replace<hcn::LinuxHCNAPI>();
    Singleton<NetIOAPI>::replace<hcn::ComputeNetworkNetIO>();
    Singleton<hcs::HCSAPI>::replace<hcs::LinuxHCSAPI>();
    // The service's records that a crash left half-written; the root may be shared with other
    // daemons, so only a temporary whose writer is gone (its lock free) goes.
    utils::remove_interrupted_record_writes(compute_root(), "computecore");
    // Taps whose endpoints will never be made again would stay on the host for good.
    top_catch_all("computenetwork", [] { hcn::remove_stray_taps(); });
}

std::filesystem::path compute_system_directory(std::string_view id)
{
    return hcs::SystemFiles{id}.directory;
}
} // namespace kestrovia::hyperv
