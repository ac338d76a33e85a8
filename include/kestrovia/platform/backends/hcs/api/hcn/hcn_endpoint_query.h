// The filter that lists the endpoints attached to one compute system.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>

#include <string>

namespace kestrovia::hyperv::hcn
{
struct HcnEndpointQuery
{
    std::string vm_guid{}; // the compute system's GUID text
};

std::string render_document(const HcnEndpointQuery& query);
} // namespace kestrovia::hyperv::hcn
