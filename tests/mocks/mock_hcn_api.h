// A gmock of the Host Compute Network table. Install it for one test with
// ReplacedSingleton<HCNAPI, MockHCNAPI>. Texts it hands out must come from allocate_wide_text,
// since the table releases them with std::free.
#pragma once

#include "mocks/out_of_line_mock.h"
#include "mocks/wide_text_allocation.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_api.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// An unscripted call gets gmock's built-in answer: for an HRESULT that is zero, which reads as
// S_OK, while nothing is written through the pointer arguments. A test that needs a handle or a
// text therefore has to set the pointee as well as the result. PCWSTR arguments are compared by
// address unless the matcher is StrEq.
struct MockHCNAPI : public hyperv::hcn::HCNAPI
{
    using HCN_NETWORK = hyperv::hcn::HCN_NETWORK;
    using HCN_ENDPOINT = hyperv::hcn::HCN_ENDPOINT;
    using PHCN_NETWORK = hyperv::hcn::PHCN_NETWORK;
    using PHCN_ENDPOINT = hyperv::hcn::PHCN_ENDPOINT;
    using HRESULT = hyperv::HRESULT;
    using REFGUID = hyperv::REFGUID;
    using PCWSTR = hyperv::PCWSTR;
    using PWSTR = hyperv::PWSTR;
    using LPVOID = hyperv::LPVOID;

    explicit MockHCNAPI(const Singleton<hyperv::hcn::HCNAPI>::Pass& pass);
    ~MockHCNAPI() override;

    // Counting from zero, SetArgPointee<2> supplies the network handle and SetArgPointee<3> the
    // error text.
    MOCK_METHOD(HRESULT, HcnCreateNetwork, (REFGUID, PCWSTR, PHCN_NETWORK, PWSTR*),
                (const, override));
    MOCK_METHOD(HRESULT, HcnOpenNetwork, (REFGUID, PHCN_NETWORK, PWSTR*), (const, override));
    MOCK_METHOD(HRESULT, HcnDeleteNetwork, (REFGUID, PWSTR*), (const, override));
    MOCK_METHOD(HRESULT, HcnCloseNetwork, (HCN_NETWORK), (const, override));
    MOCK_METHOD(HRESULT, HcnCreateEndpoint, (HCN_NETWORK, REFGUID, PCWSTR, PHCN_ENDPOINT, PWSTR*),
                (const, override));
    MOCK_METHOD(HRESULT, HcnOpenEndpoint, (REFGUID, PHCN_ENDPOINT, PWSTR*), (const, override));
    MOCK_METHOD(HRESULT, HcnDeleteEndpoint, (REFGUID, PWSTR*), (const, override));
    MOCK_METHOD(HRESULT, HcnCloseEndpoint, (HCN_ENDPOINT), (const, override));
    // Both outputs are PWSTR*: argument 1 is the result document and argument 2 the error record,
    // so swapped indexes still compile.
    MOCK_METHOD(HRESULT, HcnEnumerateEndpoints, (PCWSTR, PWSTR*, PWSTR*), (const, override));
    MOCK_METHOD(HRESULT, HcnQueryEndpointProperties, (HCN_ENDPOINT, PCWSTR, PWSTR*, PWSTR*),
                (const, override));
    MOCK_METHOD(HRESULT, HcnEnumerateNetworks, (PCWSTR, PWSTR*, PWSTR*), (const, override));
    MOCK_METHOD(HRESULT, HcnQueryNetworkProperties, (HCN_NETWORK, PCWSTR, PWSTR*, PWSTR*),
                (const, override));
    // Does nothing unless given an action, so this call frees a text only if the test's action
    // does.
    MOCK_METHOD(void, CoTaskMemFree, (LPVOID), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockHCNAPI)
