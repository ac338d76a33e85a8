// The in-place reads and edits of an instance's first-boot seed image, as one replaceable
// service. Every edit changes the instance id together with the network configuration, in memory,
// and writes the seed once, last, so that a failure leaves the seed as it was.
#pragma once

#include <kestrovia/network_interface.h>
#include <kestrovia/utils/singleton.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
class BootquillFileOps : public Singleton<BootquillFileOps>
{
public:
    explicit BootquillFileOps(const PrivatePass& pass) noexcept;

    // "instance-id" becomes `new_instance_id` (the old one followed by "_e" when that is empty);
    // "network-config" is built anew from the arguments alone.
    virtual void rewrite_network_and_instance_id(
        const std::string& default_mac_addr, const std::vector<NetworkInterface>& extra_interfaces,
        const std::string& new_instance_id, const std::filesystem::path& seed_path) const;
    // The host name becomes `new_hostname`, which replaces the old host name at the start of the
    // instance id; the interfaces are written over the old network configuration.
    virtual void adapt_for_clone(const std::string& default_mac_addr,
                                 const std::vector<NetworkInterface>& extra_interfaces,
                                 const std::string& new_hostname,
                                 const std::filesystem::path& seed_path) const;
    // "_e" is appended to the instance id; an interface the guest configures itself gets the
    // first free entry "eth<n>" of the network configuration.
    virtual void add_interface(const std::string& default_mac_addr,
                               const NetworkInterface& extra_interface,
                               const std::filesystem::path& seed_path) const;
    // The "instance-id" of the seed's meta-data: its text, "null" for a null value; the YAML
    // library's error when it is missing or not a scalar.
    virtual std::string read_instance_id(const std::filesystem::path& seed_path) const;
};
} // namespace kestrovia
