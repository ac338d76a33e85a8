// What a Host Compute Network network is created from, and its network document.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_ipam.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_network_policy.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::hcn
{
// The kind of network: a constant text.
struct HcnNetworkType
{
    std::string_view value;

    static constexpr HcnNetworkType Ics() noexcept { return {"ICS"}; }
    static constexpr HcnNetworkType Transparent() noexcept { return {"Transparent"}; }
    static constexpr HcnNetworkType Nat() noexcept { return {"NAT"}; }

    friend bool operator==(const HcnNetworkType&, const HcnNetworkType&) = default;
};

struct CreateNetworkParameters
{
    std::string name{};
    HcnNetworkType type{HcnNetworkType::Ics()};
    std::uint32_t flags{0}; // the service's network flags, passed on as a number
    std::string guid{};     // the new network's identifier, as GUID text
    std::vector<HcnIpam> ipams{};
    std::vector<HcnNetworkPolicy> policies{};
};

std::string render_document(const CreateNetworkParameters& params);
} // namespace kestrovia::hyperv::hcn
