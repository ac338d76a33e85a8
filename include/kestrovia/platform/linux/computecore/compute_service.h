// The Linux compute service as a whole: the compute-system, network and virtual-disk tables, and
// the platform's interface lookups that know the host side of its networks.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrovia::hyperv
{
// Installs the Linux realisation behind HCSAPI, HCNAPI, VirtDiskAPI and NetIOAPI.
void install_linux_compute_service();

// The folder that holds the record of a compute system while it exists (systems/<key>/ under
// the compute root): its document, its state, its serial console log ("serial.log") and the
// emulator's own log ("qemu.log"). Once the system is forgotten its logs move to
// logs/<key>.serial.log and logs/<key>.qemu.log.
std::filesystem::path compute_system_directory(std::string_view id);
} // namespace kestrovia::hyperv
