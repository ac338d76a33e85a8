// One IP address management entry of a network document.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_subnet.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::hcn
{
// The kind of address management: a constant text.
struct HcnIpamType
{
    std::string_view value;

    static constexpr HcnIpamType Static() noexcept { return {"static"}; }
    static constexpr HcnIpamType Dhcp() noexcept { return {"DHCP"}; }

    friend bool operator==(const HcnIpamType&, const HcnIpamType&) = default;
};

struct HcnIpam
{
    HcnIpamType type{HcnIpamType::Static()};
    std::vector<HcnSubnet> subnets{};
};

std::string render_document(const HcnIpam& ipam);
} // namespace kestrovia::hyperv::hcn
