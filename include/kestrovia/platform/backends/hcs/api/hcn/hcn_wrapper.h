// The daemon's only road to the Host Compute Network service: networks and endpoints are created
// from the documents of this folder, read back, listed and found by name. Every operation returns
// the service's code and message unchanged; callers decide which codes they tolerate. Every
// service function is reached through HCNAPI, and every handle and text the service hands out is
// released before an operation returns.
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcn/create_endpoint_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcn/create_network_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_api.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_endpoint_info.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_network_info.h>
#include <kestrovia/platform/backends/hcs/api/operation_result.h>
#include <kestrovia/utils/singleton.h>

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrovia::hyperv::hcn
{
// GUID texts that the service rejects raise GuidParseError; lists whose root is not an array of
// strings raise the JSON library's error.
struct HCNWrapper : public Singleton<HCNWrapper>
{
    explicit HCNWrapper(const Singleton<HCNWrapper>::Pass& pass) noexcept
        : Singleton<HCNWrapper>{pass}
    {
    }
    virtual ~HCNWrapper() = default;

    virtual OperationResult create_network(const CreateNetworkParameters& params) const;
    virtual OperationResult delete_network(const std::string& network_guid) const;
    // Opens the network first; when that fails its result is returned and nothing is created.
    virtual OperationResult create_endpoint(const CreateEndpointParameters& params) const;
    virtual OperationResult delete_endpoint(const std::string& endpoint_guid) const;
    // `info` is reset first and stays empty on failure.
    virtual OperationResult query_endpoint(const std::string& endpoint_guid,
                                           HcnEndpointInfo& info) const;
    // The listing operations append to their list.
    virtual OperationResult enumerate_attached_endpoints(const std::string& vm_guid,
                                                         std::vector<std::string>& endpoints) const;
    virtual OperationResult find_endpoints_by_name(const std::string& name,
                                                   std::vector<std::string>& endpoints) const;
    virtual OperationResult enumerate_networks(std::vector<std::string>& networks) const;
    // Pass a fresh record: members the document does not name keep their values.
    virtual OperationResult query_network(const std::string& network_guid,
                                          HcnNetworkInfo& info) const;
};

// The "/InterfaceGuid" of the first "/Resources/Allocators" element tagged "Host Vnic".
std::optional<std::string> host_interface_guid_of(const boost::json::value& network_properties);
} // namespace kestrovia::hyperv::hcn
