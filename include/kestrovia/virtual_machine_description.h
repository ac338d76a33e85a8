// What a backend factory needs to create an instance; the daemon builds it, the factory fills in
// the seed image's path, and each instance keeps a copy.
#pragma once

#include <kestrovia/image_vault/vm_image.h>
#include <kestrovia/network_interface.h>
#include <kestrovia/utils/memory_size.h>

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace kestrovia
{
struct VirtualMachineDescription
{
    int num_cores = 0;
    MemorySize mem_size;
    MemorySize disk_space;
    std::string vm_name;
    std::string zone;
    std::string default_mac_address;
    // The interfaces beyond the default one, in order.
    std::vector<NetworkInterface> extra_interfaces;
    std::string ssh_username;
    VMImage image;
    // The path of the first-boot seed image, set once the seed is prepared.
    std::string bootquill_iso;
    // The seed's documents; a null network configuration means the seed has none.
    YAML::Node meta_data_config;
    YAML::Node user_data_config;
    YAML::Node vendor_data_config;
    YAML::Node network_data_config;
};
} // namespace kestrovia
