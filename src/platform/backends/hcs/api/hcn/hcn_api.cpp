/*
 * Answers the create, open, delete, enumerate and query calls with HCS_E_SERVICE_NOT_AVAILABLE,
 * while closing a handle succeeds and memory goes back to the C heap. Callers therefore go through
 * their ordinary failure path.
 */
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_api.h>

#include <cstdlib>

// The table as a host without a network service sees it. Out-parameters are left alone: a caller
// gets nothing to release.
namespace kestrovia::hyperv::hcn
{
HRESULT HCNAPI::HcnCreateNetwork(REFGUID, PCWSTR, PHCN_NETWORK, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnOpenNetwork(REFGUID, PHCN_NETWORK, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnDeleteNetwork(REFGUID, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnCloseNetwork(HCN_NETWORK) const
{
    // There is nothing to release, since creating and opening hand out no handle here.
    return S_OK;
}

HRESULT HCNAPI::HcnCreateEndpoint(HCN_NETWORK, REFGUID, PCWSTR, PHCN_ENDPOINT, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnOpenEndpoint(REFGUID, PHCN_ENDPOINT, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnDeleteEndpoint(REFGUID, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnCloseEndpoint(HCN_ENDPOINT) const
{
    return S_OK;
}

// The wrapper presets both strings to null, so after this call it sees neither a list nor an error
// text.
HRESULT HCNAPI::HcnEnumerateEndpoints(PCWSTR, PWSTR*, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnQueryEndpointProperties(HCN_ENDPOINT, PCWSTR, PWSTR*, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnEnumerateNetworks(PCWSTR, PWSTR*, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCNAPI::HcnQueryNetworkProperties(HCN_NETWORK, PCWSTR, PWSTR*, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

void HCNAPI::CoTaskMemFree(LPVOID memory) const
{
    // Memory passed here must come from malloc or its relatives; null is allowed and does nothing.
    std::free(memory);
}
} // namespace kestrovia::hyperv::hcn
