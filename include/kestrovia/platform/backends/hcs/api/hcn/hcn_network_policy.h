// One policy of a network document.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>

#include <string>
#include <string_view>
#include <variant>

namespace kestrovia::hyperv::hcn
{
// The policy kind: a constant text.
struct HcnNetworkPolicyType
{
    std::string_view value;

    static constexpr HcnNetworkPolicyType NetAdapterName() noexcept { return {"NetAdapterName"}; }

    friend bool operator==(const HcnNetworkPolicyType&, const HcnNetworkPolicyType&) = default;
};

// Binds the network to a host network adapter.
struct HcnNetAdapterNameSettings
{
    std::string network_adapter_name{};
};

struct HcnNetworkPolicy
{
    HcnNetworkPolicyType type{HcnNetworkPolicyType::NetAdapterName()};
    std::variant<HcnNetAdapterNameSettings> settings{};
};

std::string render_document(const HcnNetworkPolicy& policy);
} // namespace kestrovia::hyperv::hcn
