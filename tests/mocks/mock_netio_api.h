// The host network-stack table with every call answered by the test.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/netio_api.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// No default actions are set, so an unstubbed call with a DWORD result returns 0, which Windows
// reads as NO_ERROR, and leaves the output pointer unwritten. A test of a failure path has to
// return a nonzero code itself.
class MockNetIOAPI : public hyperv::NetIOAPI
{
public:
    ~MockNetIOAPI() override;

    using NetIOAPI::NetIOAPI;

    MOCK_METHOD(void, InitializeIpInterfaceEntry, (hyperv::MIB_IPINTERFACE_ROW*),
                (const, override));
    MOCK_METHOD(hyperv::DWORD, SetIpInterfaceEntry, (hyperv::MIB_IPINTERFACE_ROW*),
                (const, override));
    MOCK_METHOD(hyperv::DWORD, ConvertInterfaceAliasToLuid, (hyperv::PCWSTR, hyperv::NET_LUID*),
                (const, override));
    MOCK_METHOD(hyperv::DWORD, ConvertInterfaceGuidToLuid, (const hyperv::GUID*, hyperv::NET_LUID*),
                (const, override));
    // The table comes back by value. Without an action gmock returns a default-constructed one if
    // the type allows it, and otherwise fails the call.
    MOCK_METHOD(hyperv::IpNetTable, GetIpNetTable2, (hyperv::ADDRESS_FAMILY), (const, override));
    MOCK_METHOD(hyperv::DWORD, DeleteIpNetEntry2, (const hyperv::MIB_IPNET_ROW2*),
                (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockNetIOAPI)
