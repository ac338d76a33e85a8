// The daemon's side of an instance's reports, answered by the test.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/vm_status_monitor.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Nothing is remembered between calls: metadata passed to store_instance_metadata does not come
// back from read_instance_metadata unless the test's actions connect the two.
class MockVMStatusMonitor : public VMStatusMonitor
{
public:
    MockVMStatusMonitor();
    ~MockVMStatusMonitor() override;

    MOCK_METHOD(void, on_suspend, (), (override));
    MOCK_METHOD(void, on_restart, (const std::string&), (override));
    MOCK_METHOD(void, store_instance_state, (const std::string&, VirtualMachine::State),
                (override));
    MOCK_METHOD(void, store_instance_metadata, (const std::string&, const boost::json::object&),
                (override));
    // Yields an empty JSON object by default, so code looking up a key finds none.
    MOCK_METHOD(boost::json::object, read_instance_metadata, (const std::string&), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVMStatusMonitor)
