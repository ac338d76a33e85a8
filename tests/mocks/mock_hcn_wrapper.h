// The network-service wrapper with every operation answered by the test.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Lets code that takes an HCNWrapper run on answers chosen by the test. The constructors are
// inherited, so the mock is built with the wrapper's own arguments and the base constructor still
// runs. An unscripted call returns a default-constructed OperationResult, if the type allows one,
// and leaves the reference outputs untouched.
class MockHCNWrapper : public hyperv::hcn::HCNWrapper
{
public:
    ~MockHCNWrapper() override;

    using HCNWrapper::HCNWrapper;
    using OperationResult = hyperv::OperationResult;
    using Guids = std::vector<std::string>;

    MOCK_METHOD(OperationResult, create_network, (const hyperv::hcn::CreateNetworkParameters&),
                (const, override));
    MOCK_METHOD(OperationResult, delete_network, (const std::string&), (const, override));
    MOCK_METHOD(OperationResult, create_endpoint, (const hyperv::hcn::CreateEndpointParameters&),
                (const, override));
    MOCK_METHOD(OperationResult, delete_endpoint, (const std::string&), (const, override));
    MOCK_METHOD(OperationResult, query_endpoint,
                (const std::string&, hyperv::hcn::HcnEndpointInfo&), (const, override));
    // The list travels through the reference, so a test fills it with SetArgReferee<1> besides
    // returning a result.
    MOCK_METHOD(OperationResult, enumerate_attached_endpoints, (const std::string&, Guids&),
                (const, override));
    MOCK_METHOD(OperationResult, find_endpoints_by_name, (const std::string&, Guids&),
                (const, override));
    // The list is argument 0 here, not 1 as in the two lookups above.
    MOCK_METHOD(OperationResult, enumerate_networks, (Guids&), (const, override));
    MOCK_METHOD(OperationResult, query_network, (const std::string&, hyperv::hcn::HcnNetworkInfo&),
                (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockHCNWrapper)
