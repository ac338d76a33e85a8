// A Snapshot whose operations are gmock methods.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/snapshot.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Unstubbed getters give gmock's own values: 0 for an int, an empty string for std::string, null
// for a parent. Stub what the code under test reads.
class MockSnapshot : public Snapshot
{
public:
    MockSnapshot();
    ~MockSnapshot() override;

    using Mounts = std::unordered_map<std::string, VMMount>;

    MOCK_METHOD(int, get_index, (), (const, override));
    MOCK_METHOD(std::string, get_name, (), (const, override));
    MOCK_METHOD(std::string, get_comment, (), (const, override));
    MOCK_METHOD(std::string, get_bootquill_instance_id, (), (const, override));
    MOCK_METHOD(QDateTime, get_creation_timestamp, (), (const, override));
    MOCK_METHOD(int, get_num_cores, (), (const, override));
    MOCK_METHOD(MemorySize, get_mem_size, (), (const, override));
    MOCK_METHOD(MemorySize, get_disk_space, (), (const, override));
    MOCK_METHOD(std::vector<NetworkInterface>, get_extra_interfaces, (), (const, override));
    MOCK_METHOD(VirtualMachine::State, get_state, (), (const, override));
    // The Mounts alias keeps the map's comma out of the macro. A reference has no gmock default,
    // so an unstubbed call fails here and in get_metadata; use ReturnRef on an object that
    // outlives the calls.
    MOCK_METHOD(const Mounts&, get_mounts, (), (const, override));
    MOCK_METHOD(const boost::json::object&, get_metadata, (), (const, override));
    // Differs from the next overload in constness, so an expectation on this one is written on
    // testing::Const(snapshot).
    MOCK_METHOD(std::shared_ptr<const Snapshot>, get_parent, (), (const, override));
    // Chosen for a non-const snapshot. Stubbing it leaves the const overload returning null, so
    // set both when the parent is read both ways.
    MOCK_METHOD(std::shared_ptr<Snapshot>, get_parent, (), (override));
    MOCK_METHOD(std::string, get_parents_name, (), (const, override));
    MOCK_METHOD(int, get_parents_index, (), (const, override));
    MOCK_METHOD(void, set_name, (const std::string&), (override));
    MOCK_METHOD(void, set_comment, (const std::string&), (override));
    MOCK_METHOD(void, set_parent, (std::shared_ptr<Snapshot>), (override));
    MOCK_METHOD(void, capture, (), (override));
    MOCK_METHOD(void, erase, (), (override));
    MOCK_METHOD(void, withdraw, (), (override));
    MOCK_METHOD(void, apply, (), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockSnapshot)
