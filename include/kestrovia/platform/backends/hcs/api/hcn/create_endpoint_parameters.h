// What a Host Compute Network endpoint is created from, and its endpoint document.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>

#include <optional>
#include <string>

namespace kestrovia::hyperv::hcn
{
struct CreateEndpointParameters
{
    std::string network_guid{};  // the network that the endpoint joins
    std::string endpoint_guid{}; // the new endpoint's identifier
    std::optional<std::string> mac_address{};
    std::optional<std::string> name{};
};

std::string render_document(const CreateEndpointParameters& params);
} // namespace kestrovia::hyperv::hcn
