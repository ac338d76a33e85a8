// The function table of the Host Compute Network service: one slot per service function, with the
// function's parameters in order. The wrapper reaches the service only through this table, so a
// replacement installed with Singleton<HCNAPI>::replace<...>() receives every call.
//
// Every PWSTR* out-parameter (documents, lists, error records) receives text that the caller
// releases with CoTaskMemFree, or null. This base answers every call as a host without a network
// service does (HCS_E_SERVICE_NOT_AVAILABLE, nothing handed out). The Linux compute service
// derives from it and installs itself at start-up; tests install a mock
// (tests/mocks/mock_hcn_api.h).
#pragma once

#include <kestrovia/platform/windows_types.h>
#include <kestrovia/utils/singleton.h>

namespace kestrovia::hyperv::hcn
{
struct HCNAPI : public Singleton<HCNAPI>
{
    explicit HCNAPI(const Singleton<HCNAPI>::Pass& pass) noexcept : Singleton<HCNAPI>{pass} {}
    virtual ~HCNAPI() = default;

    virtual HRESULT HcnCreateNetwork(REFGUID id, PCWSTR settings, PHCN_NETWORK network,
                                     PWSTR* error_record) const;
    virtual HRESULT HcnOpenNetwork(REFGUID id, PHCN_NETWORK network, PWSTR* error_record) const;
    virtual HRESULT HcnDeleteNetwork(REFGUID id, PWSTR* error_record) const;
    virtual HRESULT HcnCloseNetwork(HCN_NETWORK network) const;
    virtual HRESULT HcnCreateEndpoint(HCN_NETWORK network, REFGUID id, PCWSTR settings,
                                      PHCN_ENDPOINT endpoint, PWSTR* error_record) const;
    virtual HRESULT HcnOpenEndpoint(REFGUID id, PHCN_ENDPOINT endpoint, PWSTR* error_record) const;
    virtual HRESULT HcnDeleteEndpoint(REFGUID id, PWSTR* error_record) const;
    virtual HRESULT HcnCloseEndpoint(HCN_ENDPOINT endpoint) const;
    // *endpoints receives a JSON array of endpoint GUID texts.
    virtual HRESULT HcnEnumerateEndpoints(PCWSTR query, PWSTR* endpoints,
                                          PWSTR* error_record) const;
    virtual HRESULT HcnQueryEndpointProperties(HCN_ENDPOINT endpoint, PCWSTR query,
                                               PWSTR* properties, PWSTR* error_record) const;
    // *networks receives a JSON array of network GUID texts.
    virtual HRESULT HcnEnumerateNetworks(PCWSTR query, PWSTR* networks, PWSTR* error_record) const;
    virtual HRESULT HcnQueryNetworkProperties(HCN_NETWORK network, PCWSTR query, PWSTR* properties,
                                              PWSTR* error_record) const;
    virtual void CoTaskMemFree(LPVOID memory) const;
};
} // namespace kestrovia::hyperv::hcn
