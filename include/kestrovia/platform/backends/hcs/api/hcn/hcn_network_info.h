// What the HCN wrapper reads from a network's properties document.
#pragma once

#include <optional>
#include <string>

namespace kestrovia::hyperv::hcn
{
struct HcnNetworkInfo
{
    std::string guid{}; // the GUID asked for
    std::string name{};
    std::string type{}; // "NAT" when the document names none
    std::optional<std::string> network_adapter_name{};
    std::optional<std::string> host_interface_guid{}; // the host's virtual adapter of the network
};
} // namespace kestrovia::hyperv::hcn
