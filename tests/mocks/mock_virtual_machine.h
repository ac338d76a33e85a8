// A VirtualMachine whose operations are gmock methods.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/availability_zone.h>
#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/vm_specs.h>

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <utility>

namespace kestrovia::test
{
// The constructor sets two defaults: vm_name returns the name field, and start_and_report calls
// start. The other gmock methods answer with gmock's own values, such as 0, false, an empty string
// or a null pointer.
class MockVirtualMachine : public VirtualMachine
{
public:
    // The initial state goes to the base alone. current_state is mocked and does not follow it, so
    // stub current_state as well when the code under test asks for it.
    explicit MockVirtualMachine(std::string name = "mock-instance",
                                State initial_state = State::off);
    // A backend's object does its last work as it goes (a running instance saves itself): a test
    // plays that part in on_destruction.
    ~MockVirtualMachine() override;

    // Also sees calls that arrive through the default of start_and_report: one such call counts as
    // one start.
    MOCK_METHOD(void, start, (), (override));
    // The default leaves the vector as it was. An action that replaces it must call start itself
    // if the test still expects a start.
    MOCK_METHOD(void, start_and_report, (std::vector<std::string>&), (override));
    MOCK_METHOD(void, shutdown, (ShutdownPolicy), (override));
    MOCK_METHOD(void, suspend, (), (override));
    MOCK_METHOD(bool, set_available, (bool), (override));
    MOCK_METHOD(State, current_state, (), (override));
    MOCK_METHOD(int, ssh_port, (), (override));
    MOCK_METHOD(std::string, ssh_hostname, (), (override));
    MOCK_METHOD(std::string, ssh_username, (), (override));
    // Unstubbed, this returns nullopt and get_all_ipv4 an empty vector, so the machine appears to
    // have no address.
    MOCK_METHOD(std::optional<IPAddress>, management_ipv4, (), (override));
    MOCK_METHOD(std::vector<IPAddress>, get_all_ipv4, (), (override));
    MOCK_METHOD(std::string, ssh_exec, (const std::string&, bool), (override));
    // Returns null unless stubbed, as does new_ssh_session; code that goes on to use the result
    // needs an action that supplies an object.
    MOCK_METHOD(std::unique_ptr<SSHProcess>, ssh_exec_process, (const std::string&, bool),
                (override));
    MOCK_METHOD(std::unique_ptr<SSHSession>, new_ssh_session, (), (override));
    MOCK_METHOD(void, wait_until_ssh_up, (std::chrono::milliseconds), (override));
    MOCK_METHOD(void, wait_for_initialization, (std::chrono::milliseconds), (override));
    MOCK_METHOD(void, update_state, (), (override));
    MOCK_METHOD(void, update_cpus, (int), (override));
    MOCK_METHOD(void, resize_memory, (const MemorySize&), (override));
    MOCK_METHOD(void, resize_disk_and_report, (const MemorySize&, std::vector<std::string>&),
                (override));
    MOCK_METHOD(void, add_network_interface, (int, const std::string&, const NetworkInterface&),
                (override));
    MOCK_METHOD(void, take_back_network_interface, (const NetworkInterface&), (override));
    // Because this is noexcept, an action that throws ends the program through std::terminate.
    MOCK_METHOD(void, keep_network_interface, (const NetworkInterface&), (noexcept, override));
    // Mount handlers have no header of their own yet, so this one cannot be a gmock method: it
    // answers as a backend without native mounts.
    std::unique_ptr<MountHandler> make_native_mount_handler(const std::string&,
                                                            const VMMount&) override
    {
        // Thrown whatever the arguments are. As this is an ordinary override, EXPECT_CALL cannot
        // be used on it; a test that needs another answer has to derive from the mock.
        throw NotImplementedOnThisBackendException{"native mounts"};
    }
    MOCK_METHOD(SnapshotVista, view_snapshots, (SnapshotFilter), (override));
    MOCK_METHOD(int, get_num_snapshots, (), (override));
    MOCK_METHOD(std::shared_ptr<const Snapshot>, get_head_snapshot, (), (override));
    // One of four overloads, by index or by name, const or not. A bare wildcard is ambiguous, so
    // an expectation picks the type with An<int>() or A<const std::string&>() and constness with
    // testing::Const.
    MOCK_METHOD(std::shared_ptr<const Snapshot>, get_snapshot, (int), (const, override));
    MOCK_METHOD(std::shared_ptr<const Snapshot>, get_snapshot, (const std::string&),
                (const, override));
    // The non-const pair is stubbed separately: a snapshot set on the const overloads still comes
    // back null here.
    MOCK_METHOD(std::shared_ptr<Snapshot>, get_snapshot, (int), (override));
    MOCK_METHOD(std::shared_ptr<Snapshot>, get_snapshot, (const std::string&), (override));
    MOCK_METHOD(std::shared_ptr<const Snapshot>, take_snapshot,
                (const VMSpecs&, const std::string&, const std::string&), (override));
    MOCK_METHOD(void, rename_snapshot, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, delete_snapshot, (const std::string&), (override));
    // The specs are passed by non-const reference, so an action can change the caller's copy, as
    // SetArgReferee<1> does; unstubbed, they stay as they were.
    MOCK_METHOD(void, restore_snapshot, (const std::string&, VMSpecs&), (override));
    MOCK_METHOD(void, load_snapshots, (), (override));
    MOCK_METHOD(std::vector<std::string>, get_childrens_names, (const Snapshot*),
                (const, override));
    MOCK_METHOD(int, get_snapshot_count, (), (const, override));
    MOCK_METHOD(QDir, instance_directory, (), (const, override));
    // Answers from the name field, so a machine built without arguments reports "mock-instance".
    MOCK_METHOD(const std::string&, vm_name, (), (const, override));
    // Has no default, and gmock cannot make up a reference, so an unstubbed call fails. Use
    // ReturnRef on a zone that outlives the calls.
    MOCK_METHOD(const AvailabilityZone&, get_zone, (), (const, override));

    // vm_name hands out a reference to this string, so a caller's reference is valid only as long
    // as the machine lives.
    const std::string name;
    // Called in the destructor body, before the fields and mocked methods are destroyed, so it may
    // still use the machine, and its calls count towards expectations. An empty function is
    // skipped. It must not throw, since destructors are noexcept by default.
    std::function<void(MockVirtualMachine&)> on_destruction;
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVirtualMachine)
