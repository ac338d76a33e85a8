// One subnet of an address-management entry, with its routes.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrovia::hyperv::hcn
{
struct HcnRoute
{
    std::string next_hop{};
    std::string destination_prefix{};
    std::uint8_t metric{0};
};

struct HcnSubnet
{
    std::string ip_address_prefix{}; // address/prefix-length text
    std::vector<HcnRoute> routes{};
};

std::string render_document(const HcnRoute& route);
std::string render_document(const HcnSubnet& subnet);
} // namespace kestrovia::hyperv::hcn
