/*
 * Pins down the vocabulary that instance code shares: the number and printed name behind each
 * state, the two predicates that group states, and the texts the exceptions carry. The state tests
 * go through plain numbers and the exception test through a table of messages, so a change in
 * numbering or wording shows up as a failing row. The last test only builds the mocks. The tests
 * share no state and can run in any order.
 */
#include "mocks/mock_virtual_machine.h"
#include "mocks/mock_vm_factory.h"

#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kv = kestrovia;
using State = kv::VirtualMachine::State;

TEST(VirtualMachineState, printsItsNameAndUnknownValuesAsUndefined)
{
    // The states are written as numbers, so moving or inserting an enumerator fails here even when
    // each name still prints. 10 is the first value past the last named state, and -1 and 42 lie
    // further out on either side.
    const std::pair<int, std::string> cases[] = {
        {0, "off"},          {1, "stopped"},          {2, "starting"},     {3, "restarting"},
        {4, "running"},      {5, "delayed_shutdown"}, {6, "suspending"},   {7, "suspended"},
        {8, "unknown"},      {9, "unavailable"},      {10, "(undefined)"}, {-1, "(undefined)"},
        {42, "(undefined)"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(fmt::format("{}", static_cast<State>(value)), text) << value;
}

TEST(VirtualMachineState, runningCoversDelayedShutdownAndStoppedCoversOff)
{
    for (int value = 0; value <= 9; ++value)
    {
        const auto state = static_cast<State>(value);
        // 4 is running and 5 is delayed_shutdown. Starting (2) and restarting (3) do not count as
        // running.
        EXPECT_EQ(kv::is_running(state), value == 4 || value == 5) << value;
        EXPECT_EQ(kv::is_off_or_stopped(state), value == 0 || value == 1) << value;
    }
}

TEST(VirtualMachineExceptions, carryTheirMessages)
{
    // Each what() text is copied into a std::string at once, because the exception it points into
    // is a temporary that is gone when the table is complete.
    const std::pair<std::string, std::string> cases[] = {
        {kv::SSHVMNotRunning{"vm1"}.what(), "SSH unavailable on instance vm1: not running"},
        {kv::IPUnavailableException{}.what(), "IP not available"},
        {kv::NoSuchSnapshotException{"vm1", "s2"}.what(), "No such snapshot: vm1.s2"},
        {kv::SnapshotNameTakenException{"vm1", "s2"}.what(), "Snapshot already exists: vm1.s2"},
        {kv::VMStateIdempotentException{"already stopped"}.what(), "already stopped"},
        {kv::VMStateInvalidException{"not while starting"}.what(), "not while starting"},
        {kv::NotImplementedOnThisBackendException{"clone"}.what(),
         "The clone feature is not implemented on this backend."},
        {kv::StartException{"vm1", "Instance shutdown during start"}.what(),
         "Instance shutdown during start"},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(message, expected);

    // Callers that handle every SSH failure alike also catch this one.
    EXPECT_THROW(throw kv::SSHVMNotRunning{"vm1"}, kv::SSHException);
    // The message of a StartException does not mention the instance, so name() is how a handler
    // learns which one failed.
    EXPECT_EQ(kv::StartException("vm1", "m").name(), "vm1");
}

// The mocks of the instance-model interfaces must stay complete as the interfaces grow.
TEST(InstanceModelMocks, canBeMade)
{
    // An interface method left without a mock keeps the class abstract, and these lines then do
    // not compile.
    kv::test::MockVirtualMachine vm;
    kv::test::MockVMFactory factory;
    EXPECT_EQ(vm.vm_name(), "mock-instance");
}
