// The network table on Linux: networks and endpoints in a persistent registry under the compute
// root, with their host side made according to the network mode chosen when a network is created
// (KESTROVIA_NETWORK_MODE: "user", the default, or "bridge"). In user mode each endpoint also gets
// an address of its own from 127.77.0.0/16 (KESTROVIA_LOOPBACK_SUBNET), listed first in its IP
// configurations, whose port 22 the compute system forwards to the guest.
//
// Install with Singleton<HCNAPI>::replace<LinuxHCNAPI>().
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_api.h>
#include <kestrovia/platform/linux/compute/handle_table.h>

#include <memory>
#include <string>

namespace kestrovia::hyperv::hcn
{
class LinuxHCNAPI : public HCNAPI
{
public:
    explicit LinuxHCNAPI(const Singleton<HCNAPI>::Pass& pass);
    ~LinuxHCNAPI() override;

    HRESULT HcnCreateNetwork(REFGUID id, PCWSTR settings, PHCN_NETWORK network,
                             PWSTR* error_record) const override;
    HRESULT HcnOpenNetwork(REFGUID id, PHCN_NETWORK network, PWSTR* error_record) const override;
    HRESULT HcnDeleteNetwork(REFGUID id, PWSTR* error_record) const override;
    HRESULT HcnCloseNetwork(HCN_NETWORK network) const override;
    HRESULT HcnCreateEndpoint(HCN_NETWORK network, REFGUID id, PCWSTR settings,
                              PHCN_ENDPOINT endpoint, PWSTR* error_record) const override;
    HRESULT HcnOpenEndpoint(REFGUID id, PHCN_ENDPOINT endpoint, PWSTR* error_record) const override;
    HRESULT HcnDeleteEndpoint(REFGUID id, PWSTR* error_record) const override;
    HRESULT HcnCloseEndpoint(HCN_ENDPOINT endpoint) const override;
    HRESULT HcnEnumerateEndpoints(PCWSTR query, PWSTR* endpoints,
                                  PWSTR* error_record) const override;
    HRESULT HcnQueryEndpointProperties(HCN_ENDPOINT endpoint, PCWSTR query, PWSTR* properties,
                                       PWSTR* error_record) const override;
    HRESULT HcnEnumerateNetworks(PCWSTR query, PWSTR* networks, PWSTR* error_record) const override;
    HRESULT HcnQueryNetworkProperties(HCN_NETWORK network, PCWSTR query, PWSTR* properties,
                                      PWSTR* error_record) const override;

private:
    // What an open handle names: the GUID text of a network or an endpoint.
    struct Opened
    {
        std::string id;
    };
    const std::unique_ptr<HandleTable<Opened>> networks;
    const std::unique_ptr<HandleTable<Opened>> endpoints;
};
} // namespace kestrovia::hyperv::hcn
