// A VirtualMachine whose operations are gmock methods.
#pragma once

#include <kestrovia/virtual_machine.h>

#include <gmock/gmock.h>

#include <string>
#include <utility>

namespace kestrovia::test
{
class MockVirtualMachine : public VirtualMachine
{
public:
    explicit MockVirtualMachine(std::string name = "mock-instance", State initial_state = State::off)
        : VirtualMachine{initial_state}, name{std::move(name)}
    {
        ON_CALL(*this, vm_name).WillByDefault(testing::ReturnRef(this->name));
    }

    MOCK_METHOD(void, start, (), (override));
    MOCK_METHOD(void, shutdown, (ShutdownPolicy), (override));
    MOCK_METHOD(void, suspend, (), (override));
    MOCK_METHOD(State, current_state, (), (override));
    MOCK_METHOD(std::optional<IPAddress>, management_ipv4, (), (override));
    MOCK_METHOD(std::vector<IPAddress>, get_all_ipv4, (), (override));
    MOCK_METHOD(std::string, ssh_exec, (const std::string&, bool), (override));
    MOCK_METHOD(void, wait_until_ssh_up, (std::chrono::milliseconds), (override));
    MOCK_METHOD(void, wait_for_initialization, (std::chrono::milliseconds), (override));
    MOCK_METHOD(void, update_state, (), (override));
    MOCK_METHOD(void, load_snapshots, (), (override));
    MOCK_METHOD(QDir, instance_directory, (), (const, override));
    MOCK_METHOD(const std::string&, vm_name, (), (const, override));

    const std::string name;
};
} // namespace kestrovia::test
