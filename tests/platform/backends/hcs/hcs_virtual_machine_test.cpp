// The life of an HCS instance over a faked compute service: construction, the mapping of the
// service's states, start, shutdown, suspend, the exit event and destruction.
#include "hcs_instance_fixture.h"

#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_specs.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace testing;
using hyperv::E_FAIL;
using State = VirtualMachine::State;

// E_FAIL is 0x80004005, the number that the messages expected below carry; the text beside it is
// not checked, as those StartsWith patterns end at the number.
const OperationResult failure{E_FAIL, u"it failed"};

// Adds no members, only a suite name of its own. gtest builds a new fixture object for each test,
// so what one test arranges in its members does not reach the next.
class HCSVirtualMachineLifecycle : public HcsInstanceTest
{
};

TEST_F(HCSVirtualMachineLifecycle, constructionCreatesAMissingComputeSystemAndReportsItsStateOnce)
{
    // Set before the object exists, because the report comes out of the constructor. The count
    // holds until the mock is verified, so a second report of off from the destructor would fail
    // the test as well.
    EXPECT_CALL(monitor, store_instance_state("alpha", State::off)).Times(1);
    const auto vm = make_instance();

    EXPECT_EQ(vm->state(), State::off);
    EXPECT_EQ(services.created.size(), 1u);
    EXPECT_TRUE(
        logger->contains(logging::Level::debug, "alpha",
                         "HCSVirtualMachine() > created_from_scratch: true, state: created"));
    // The exit event reaches the instance through this callback; without it a shutdown would wait
    // in vain for the system to end.
    EXPECT_TRUE(services.callbacks.contains("alpha"));
}

TEST_F(HCSVirtualMachineLifecycle, constructionOpensAnExistingComputeSystem)
{
    // An entry made in the fake before construction is what makes the system an existing one:
    // construction has to open it and take over the state it reports.
    services.systems["alpha"] = ComputeSystemState::running;
    EXPECT_CALL(*services.hcs, create_compute_system).Times(0);
    EXPECT_CALL(monitor, store_instance_state("alpha", State::running)).Times(1);

    const auto vm = make_instance();

    EXPECT_EQ(vm->state(), State::running);
    EXPECT_TRUE(logger->contains("created_from_scratch: false, state: running"));
    EXPECT_TRUE(services.callbacks.contains("alpha"));
    vm->change_state(State::off); // nothing to suspend at the end
}

TEST_F(HCSVirtualMachineLifecycle, constructionFailsWhenTheComputeSystemCannotBeOpened)
{
    // The open fails with a general error, which says nothing about the system being absent.
    // Construction has to throw here and not fall back to creating a system, as it does in the
    // first test.
    ON_CALL(*services.hcs, open_compute_system).WillByDefault(Return(failure));
    EXPECT_CALL(*services.hcs, create_compute_system).Times(0);

    EXPECT_THAT([this] { make_instance(); }, ThrowsMessage<hyperv::OpenComputeSystemException>(
                                                 StartsWith("Failed with error code: 0x80004005")));
}

TEST_F(HCSVirtualMachineLifecycle, serviceStatesMapOntoInstanceStates)
{
    // One row reads: while the instance shows `before`, the service reports `reported`, with or
    // without a saved state on disk, and current_state() must then answer `after`.
    struct Case
    {
        State before;
        ComputeSystemState reported;
        // Decides between two rows that are otherwise alike: a running instance whose system is
        // reported stopped becomes stopped without the file and suspended with it.
        bool saved_state_file;
        State after;
    };
    const std::vector<Case> cases{
        {State::running, ComputeSystemState::created, false, State::off},
        {State::off, ComputeSystemState::running, false, State::running},
        // The instance model moves a starting instance on once the guest answers.
        {State::starting, ComputeSystemState::running, false, State::starting},
        // A query during a countdown leaves it counting: a start or restart still cancels it.
        {State::delayed_shutdown, ComputeSystemState::running, false, State::delayed_shutdown},
        {State::delayed_shutdown, ComputeSystemState::stopped, false, State::stopped},
        {State::running, ComputeSystemState::paused, false, State::suspended},
        {State::running, ComputeSystemState::stopped, false, State::stopped},
        {State::running, ComputeSystemState::stopped, true, State::suspended},
        {State::running, ComputeSystemState::savedastemplate, false, State::stopped},
        {State::running, ComputeSystemState::unknown, false, State::unknown},
    };

    // One instance goes through all the rows, so the loop sets the shown state, the reported state
    // and the file anew each time; a row must not inherit what the one before it left.
    const auto vm = make_instance();
    for (const auto& [before, reported, saved_state_file, after] : cases)
    {
        // A failed expectation in the loop gives the same source line for any row; the trace tells
        // which row it was.
        SCOPED_TRACE(fmt::format("{} reported while {}{}", reported, before,
                                 saved_state_file ? ", saved state on disk" : ""));
        vm->change_state(before);
        services.systems["alpha"] = reported;
        // The error code keeps a removal that fails from throwing. The row with a saved state may
        // leave its file behind, and the savedastemplate row after it expects stopped with no file
        // there.
        std::error_code ignored;
        // The structured binding `saved_state_file` hides the fixture's method of that name, so
        // the call needs `this->`.
        fs::remove(this->saved_state_file(), ignored);
        if (saved_state_file)
            write_saved_state();

        EXPECT_EQ(vm->current_state(), after);
    }
    // The last row leaves the instance unknown; off gives the destructor nothing to suspend.
    vm->change_state(State::off);
}

// A memory image beside a system that runs is spent (a resume that did not live to discard
// it): it goes, so that the instance is stopped, not suspended, once that system ends. One beside
// a paused system is the image of a suspend still under way, and stays.
TEST_F(HCSVirtualMachineLifecycle, aSavedStateBesideARunningSystemIsDiscardedAndNotRestoredLater)
{
    const auto vm = make_instance();
    // The running pass comes last on purpose: it leaves no image behind, and the query after the
    // loop depends on that, since a stopped system with an image beside it reads as suspended.
    for (const auto& [reported, kept] : {std::pair{ComputeSystemState::paused, true},
                                         std::pair{ComputeSystemState::running, false}})
    {
        SCOPED_TRACE(fmt::format("{}", reported));
        vm->change_state(State::running);
        services.systems["alpha"] = reported;
        write_saved_state();
        // The answer is dropped because the query is made for its side effect on the file.
        vm->current_state();
        EXPECT_EQ(fs::exists(saved_state_file()), kept);
    }
    // The system ends: the guest stopped, and nothing would bring back the old one.
    services.systems["alpha"] = ComputeSystemState::stopped;
    // The counterpart in the table above is the row of a running instance with a saved state on
    // disk, which ends suspended: here the image was discarded in time, so the answer is stopped.
    EXPECT_EQ(vm->current_state(), State::stopped);
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, aStateChangeIsLoggedAndReportedOnlyWhenItChangesSomething)
{
    const auto vm = make_instance();
    services.systems["alpha"] = ComputeSystemState::stopped;

    // Set after construction, whose own report of off is thereby left out of the count. The first
    // query moves the instance from off to stopped and reports it; the second finds stopped
    // already there and must stay silent.
    EXPECT_CALL(monitor, store_instance_state("alpha", State::stopped)).Times(1);
    vm->current_state();
    vm->current_state();

    EXPECT_TRUE(logger->contains(logging::Level::info, "alpha",
                                 "set_state() -> State changed from off to stopped"));
}

TEST_F(HCSVirtualMachineLifecycle, anInstanceInAnUnavailableZoneStaysUnavailable)
{
    // The zone is closed before construction, since the constructor already works out a state. The
    // service reports running, yet the zone outranks it both there and in the later query.
    ON_CALL(zone, is_available()).WillByDefault(Return(false));
    services.systems["alpha"] = ComputeSystemState::running;

    const auto vm = make_instance();
    EXPECT_EQ(vm->state(), State::unavailable);
    EXPECT_EQ(vm->current_state(), State::unavailable);
    EXPECT_TRUE(logger->contains("set_state() -> Zone is unavailable"));
}

TEST_F(HCSVirtualMachineLifecycle, withoutComputeSystemTheSavedStateFileTellsTheStateSilently)
{
    // Construction creates a compute system, so the test first has to make the instance let go of
    // it before the file alone can decide the state.
    const auto vm = make_instance();
    VMSpecs specs;
    // Releasing the compute-service resources leaves the instance without a compute system,
    // also when the restore itself then fails.
    EXPECT_THROW(vm->restore_snapshot("missing", specs), NoSuchSnapshotException);
    // Takes the system out of the fake too, so that no state of the service can explain the
    // answers below.
    services.systems.erase("alpha");
    write_saved_state();

    // Given without arguments, the expectation matches a report of any state. Both queries change
    // the answer, from suspended to off, and neither may reach the monitor.
    EXPECT_CALL(monitor, store_instance_state).Times(0);
    EXPECT_EQ(vm->current_state(), State::suspended);
    fs::remove(saved_state_file());
    // Off and not stopped: stopped is the answer for a system that the service still knows and
    // reports as ended, while here there is none.
    EXPECT_EQ(vm->current_state(), State::off);
}

TEST_F(HCSVirtualMachineLifecycle, startStartsTheComputeSystemAndLeavesTheInstanceStarting)
{
    const auto vm = make_instance();
    // A freshly created system has to be started; resuming is for one that is paused, as the next
    // test shows.
    EXPECT_CALL(*services.hcs, start_compute_system).Times(1);
    EXPECT_CALL(*services.hcs, resume_compute_system).Times(0);
    // One report covers the start and the query after it: that query finds the instance starting
    // already and has nothing new to tell.
    EXPECT_CALL(monitor, store_instance_state("alpha", State::starting)).Times(1);

    vm->start();

    EXPECT_EQ(vm->state(), State::starting);
    EXPECT_EQ(services.systems["alpha"], ComputeSystemState::running);
    // Still starting while the service reports running: the guest has not answered yet.
    EXPECT_EQ(vm->current_state(), State::starting);
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, startResumesAPausedComputeSystem)
{
    // The state that the service reports picks the call: start() resumes a paused system and
    // starts a created one, and must not make both calls.
    services.systems["alpha"] = ComputeSystemState::paused;
    const auto vm = make_instance();
    EXPECT_CALL(*services.hcs, resume_compute_system).Times(1);
    EXPECT_CALL(*services.hcs, start_compute_system).Times(0);

    vm->start();
    EXPECT_TRUE(logger->contains("start() -> VM is in paused state, resuming"));
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, startStartsTheComputeSystemItHoldsInsteadOfLosingIt)
{
    const auto vm = make_instance();

    vm->start();

    // The one entry comes from construction. A second would mean that start() had made a new
    // system in place of the one it already holds.
    EXPECT_EQ(services.created.size(), 1u);
    EXPECT_EQ(services.systems["alpha"], ComputeSystemState::running);
    EXPECT_FALSE(logger->contains("start() -> VM was not present, created from scratch"));
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, startCreatesAgainAComputeSystemThatVanished)
{
    const auto vm = make_instance();
    // The service forgets a stopped system once its last handle closes.
    services.systems.erase("alpha");

    vm->start();

    // One creation by the constructor and one by start(), which found the system gone.
    EXPECT_EQ(services.created.size(), 2u);
    EXPECT_EQ(services.systems["alpha"], ComputeSystemState::running);
    EXPECT_TRUE(logger->contains("start() -> VM was not present, created from scratch"));
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, startFromASavedStateRestoresItAndThenRemovesTheFile)
{
    const auto vm = make_instance();
    services.systems.erase("alpha");
    write_saved_state();
    // Stale neighbour entries are kept while a saved guest may still use its address.
    EXPECT_CALL(*services.netio, GetIpNetTable2).Times(0);

    vm->start();

    // An assertion and not an expectation, because front() and back() below need entries to look
    // at.
    ASSERT_EQ(services.created.size(), 2u);
    // The path of the image goes in with the creation, so the new system is built from it. The
    // first creation, by the constructor, took place before the file existed and carries no path.
    EXPECT_EQ(services.created.back().saved_state_file_path, saved_state_file());
    EXPECT_FALSE(services.created.front().saved_state_file_path);
    // The image is spent once the guest runs again. Left in place, it would make the instance read
    // as suspended when this system later stops.
    EXPECT_FALSE(fs::exists(saved_state_file()));
    vm->change_state(State::off);
}

// A compute system that stopped stays while the instance holds it, but cannot start again.
TEST_F(HCSVirtualMachineLifecycle, startAfterASuspendCreatesTheSystemAnewFromTheSavedState)
{
    // With the system already there, construction opens it and creates nothing, so `created` stays
    // empty until the start below.
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    vm->suspend();
    // The premise of the test: the suspend has terminated the system, but the entry is still
    // there, so start() meets a stopped system and not a missing one.
    ASSERT_EQ(services.systems["alpha"], ComputeSystemState::stopped);

    vm->start();

    // The single creation is the one made by start(). In the test before this one the count is
    // two, because there the constructor created a system as well.
    ASSERT_EQ(services.created.size(), 1u);
    EXPECT_EQ(services.created.back().saved_state_file_path, saved_state_file());
    EXPECT_EQ(services.systems["alpha"], ComputeSystemState::running);
    EXPECT_FALSE(fs::exists(saved_state_file()));
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, aFailedStartRestoresThePreviousStateAndThrows)
{
    const auto vm = make_instance();
    // A state other than the off that construction gives: the check at the end can then tell a
    // state that was put back from one reset to a fixed value.
    vm->change_state(State::suspended);
    ON_CALL(*services.hcs, start_compute_system).WillByDefault(Return(failure));

    EXPECT_THAT([&vm] { vm->start(); }, ThrowsMessage<hyperv::StartComputeSystemException>(
                                            StartsWith("Could not start the VM: 0x80004005")));
    EXPECT_EQ(vm->state(), State::suspended);
}

TEST_F(HCSVirtualMachineLifecycle, powerdownAsksTheServiceAndWaitsForTheExit)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    EXPECT_CALL(*services.hcs, shutdown_compute_system).Times(1);
    // When the service accepts the request, the guest is not asked a second time over SSH.
    EXPECT_CALL(*vm, ssh_exec).Times(0);

    vm->shutdown(ShutdownPolicy::Powerdown);
    // state() returns what the instance holds without asking for a new query, so stopped must
    // already be set when shutdown() returns.
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HCSVirtualMachineLifecycle, aFailedPowerdownRequestFallsBackToTheGuestsOwnShutdown)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    // Set after construction and before the stop: the request through the service fails with a
    // general error, which leads to the command over SSH. A timeout from the service is treated
    // differently, as a later test shows.
    ON_CALL(*services.hcs, shutdown_compute_system).WillByDefault(Return(failure));
    EXPECT_CALL(*vm, ssh_exec("sudo shutdown -h now", _))
        .WillOnce(
            [this](auto&&...)
            {
                // The guest powers itself off.
                services.systems["alpha"] = ComputeSystemState::stopped;
                // Raised after the system's entry has changed, in the order a real end would have.
                // A stop woken by the exit may look at the system at once, and shutdownFailures
                // shows a forced one refused when it still reads as running.
                services.raise_event("alpha", hyperv::hcs::HcsEventSystemExited);
                return std::string{};
            });

    vm->shutdown(ShutdownPolicy::Powerdown);
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HCSVirtualMachineLifecycle, aForcefulShutdownTerminatesAndAnExitReportedDuringItIsNotLost)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    // The fake reports the exit from inside the terminate call: before the wait begins.
    vm->wait_for_exit = std::chrono::hours{1};
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(1);

    // Should the exit raised during the terminate call be missed, this would wait for the full
    // hour: the mistake shows as a hanging test and cannot pass by way of a short timeout.
    vm->shutdown(ShutdownPolicy::Poweroff);
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HCSVirtualMachineLifecycle, aForcefulShutdownOfASuspendedInstanceOnlyDropsItsSavedState)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    // A real suspend and not just a changed state, so that there is an image on disk to drop.
    vm->suspend();
    ASSERT_EQ(vm->state(), State::suspended);
    // Nothing will raise an exit here, so a stop that waited for one would hang for an hour
    // instead of slipping through.
    vm->wait_for_exit = std::chrono::hours{1};

    // Set after the suspend, which terminates the system itself and would break a count of zero.
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(0);
    EXPECT_CALL(*services.hcs, shutdown_compute_system).Times(0);
    vm->shutdown(ShutdownPolicy::Poweroff);

    EXPECT_FALSE(fs::exists(saved_state_file()));
    EXPECT_FALSE(fs::exists(dir / "disk.SavedState.json"));
    // Stopped, as the instance still holds its ended system. The next test has none to hold, and
    // ends off.
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HCSVirtualMachineLifecycle, aForcefulShutdownWithoutComputeSystemLeavesTheInstanceOff)
{
    const auto vm = make_instance();
    VMSpecs specs;
    // The failing restore is used for what it does before it throws: it releases the compute
    // system.
    EXPECT_THROW(vm->restore_snapshot("missing", specs), NoSuchSnapshotException);
    services.systems.erase("alpha");
    write_saved_state();
    ASSERT_EQ(vm->current_state(), State::suspended);

    vm->shutdown(ShutdownPolicy::Poweroff);
    // With no compute system there is nothing to terminate and no exit to wait for; dropping the
    // image turns suspended into off.
    EXPECT_EQ(vm->state(), State::off);
    EXPECT_FALSE(fs::exists(saved_state_file()));
}

TEST_F(HCSVirtualMachineLifecycle, shutdownFailures)
{
    // A row names the case, breaks one step of a forced stop and gives the beginning of the
    // message that must follow.
    struct Case
    {
        const char* what;
        // Runs after the row's instance is made, so that construction meets a service that still
        // works.
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases{
        {"terminate fails",
         [this]
         { ON_CALL(*services.hcs, terminate_compute_system).WillByDefault(Return(failure)); },
         "Could not terminate VM `alpha`: 0x80004005"},
        {"no exit event",
         [this] {
             // The terminate call succeeds but raises no event, so the wait runs its full 200
             // milliseconds and then gives up.
             ON_CALL(*services.hcs, terminate_compute_system)
                 .WillByDefault(Return(OperationResult{}));
         },
         "timed out waiting for VM shutdown to complete"},
        {"still running after the exit",
         [this]
         {
             // Here the event does come, but the system's entry is left at running. An exit event
             // alone does not satisfy the stop, which looks at the state of the system afterwards.
             ON_CALL(*services.hcs, terminate_compute_system)
                 .WillByDefault(
                     [this](auto&&...)
                     {
                         services.raise_event("alpha", hyperv::hcs::HcsEventSystemExited);
                         return OperationResult{};
                     });
         },
         "VM is not in stopped state after termination: running"},
    };

    for (const auto& [what, arrange, message] : cases)
    {
        SCOPED_TRACE(what);
        // The first row to the last start from a running system, whatever state the row before
        // left in the fake.
        services.systems["alpha"] = ComputeSystemState::running;
        auto vm = make_instance();
        // Short, because the row without an exit event has to sit it out.
        vm->wait_for_exit = std::chrono::milliseconds{200};
        // Takes the place of the action set by the row before: gmock uses the newest matching
        // ON_CALL.
        arrange();

        // The exception type is the same for the three failures, so the message is what tells them
        // apart.
        EXPECT_THAT([&vm] { vm->shutdown(ShutdownPolicy::Poweroff); },
                    ThrowsMessage<hyperv::ShutdownComputeSystemException>(StartsWith(message)));
        // The failed stop may leave the instance in a state that its destructor would try to
        // suspend, with the terminate call still broken; off prevents that.
        vm->change_state(State::off);
    }
}

// A compute system that its emulator paused by itself (a disk it could not write) reads as
// suspended, says why, and is ended by a forced stop like a running one: no saved state stands
// in for it.
TEST_F(HCSVirtualMachineLifecycle, aSystemPausedByItsEmulatorSaysWhyAndIsEndedByForce)
{
    services.systems["alpha"] = ComputeSystemState::paused;
    const auto vm = make_instance();
    ASSERT_EQ(vm->current_state(), State::suspended);
    // The result code is 0, a success, and the reason is a field of the JSON text that comes with
    // it; pause_reason() has to hand that field back unchanged.
    ON_CALL(*services.hcs, get_compute_system_properties)
        .WillByDefault(Return(OperationResult{
            0, u"{\"State\":\"Paused\",\"PauseReason\":\"a failed write (io-error)\"}"}));
    EXPECT_EQ(vm->pause_reason(), "a failed write (io-error)");

    vm->wait_for_exit = std::chrono::hours{1};
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(1);
    vm->shutdown(ShutdownPolicy::Poweroff);
    EXPECT_EQ(vm->state(), State::stopped);
}

// The SSH wait holds off only while the compute system says plainly that the guest has not
// started its network: whatever else it says, or a failed query, is no word on it.
TEST_F(HCSVirtualMachineLifecycle, theGuestsStartOfItsNetworkIsReadFromTheProperties)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    // Pairs a reply of the service with the answer expected. An empty optional means that nothing
    // is known and must stay distinct from false: the string "false" in place of a boolean gives
    // empty, and so does a readable document that arrives with a failure code.
    const std::vector<std::pair<OperationResult, std::optional<bool>>> table{
        {{0, u"{\"State\":\"Running\",\"NetworkAdapterStarted\":false}"}, false},
        {{0, u"{\"State\":\"Running\",\"NetworkAdapterStarted\":true}"}, true},
        {{0, u"{\"State\":\"Running\"}"}, std::nullopt},
        {{0, u"{\"State\":\"Running\",\"NetworkAdapterStarted\":\"false\"}"}, std::nullopt},
        {{0, u"not a document"}, std::nullopt},
        {{E_FAIL, u"{\"NetworkAdapterStarted\":false}"}, std::nullopt},
    };
    for (std::size_t row = 0; row < table.size(); ++row)
    {
        ON_CALL(*services.hcs, get_compute_system_properties)
            .WillByDefault(Return(table[row].first));
        // The row number goes into the failure text, as the replies themselves would be hard to
        // tell apart there.
        EXPECT_EQ(vm->guest_network_started(), table[row].second) << "row " << row;
    }
}

// An emulator that does not take the power button runs no guest that could answer SSH: the stop
// says the instance did not answer, at once; a guest that does not answer SSH either is named so
// too, not by the SSH layer's words alone.
TEST_F(HCSVirtualMachineLifecycle, aPowerdownNobodyAnswersSaysTheInstanceDidNotAnswer)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    // The code decides the path: a timeout ends the stop at once without SSH, while the general
    // failure in the second half leads to the guest's own shutdown command. The sentence expected
    // below takes its reason from the ErrorMessage field of this reply.
    ON_CALL(*services.hcs, shutdown_compute_system)
        .WillByDefault(Return(
            OperationResult{hyperv::HRESULT_TIMEOUT,
                            u"{\"ErrorMessage\":\"the emulator of alpha did not answer\"}"}));
    EXPECT_CALL(*vm, ssh_exec).Times(0);
    EXPECT_THAT([&vm] { vm->shutdown(ShutdownPolicy::Powerdown); },
                ThrowsMessage<hyperv::ShutdownComputeSystemException>(StartsWith(
                    "The instance alpha did not answer the request to shut down: the "
                    "emulator of alpha did not answer. `kestrovia stop --force alpha`")));
    // Verifies here that SSH was not used in the first half and clears that expectation before the
    // second half asks for one call. The ON_CALL actions are not removed by this.
    Mock::VerifyAndClearExpectations(vm.get());

    ON_CALL(*services.hcs, shutdown_compute_system).WillByDefault(Return(failure));
    EXPECT_CALL(*vm, ssh_exec("sudo shutdown -h now", _))
        .WillOnce(Throw(std::runtime_error{"channel closed"}));
    // The error thrown by the SSH call must not come through as it is: it has to arrive as the
    // same exception type, with the same opening words as in the first half.
    EXPECT_THAT([&vm] { vm->shutdown(ShutdownPolicy::Powerdown); },
                ThrowsMessage<hyperv::ShutdownComputeSystemException>(
                    StartsWith("The instance alpha did not answer the request to shut down")));
    vm->change_state(State::off);
}

// A forced stop that overtakes a graceful one still waiting for the guest ends both: the one exit
// ends every wait that began before it.
TEST_F(HCSVirtualMachineLifecycle, aForcedShutdownEndsTheWaitOfAGracefulOne)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    // Much longer than the ten seconds allowed below, so a graceful stop that merely timed out
    // cannot be mistaken for one that the exit ended.
    vm->wait_for_exit = std::chrono::seconds{60};
    std::promise<void> asked;
    // The guest ignores the power button.
    ON_CALL(*services.hcs, shutdown_compute_system)
        .WillByDefault(
            [&asked](auto&&...)
            {
                // Tells the test thread that the graceful stop has reached the service. A promise
                // can be set just once, so a second request would throw here.
                asked.set_value();
                return OperationResult{};
            });
    // The launch policy is needed: with a deferred task nothing would run until get(), and the
    // wait on `asked` would not end.
    auto graceful =
        std::async(std::launch::async, [&vm] { vm->shutdown(ShutdownPolicy::Powerdown); });
    // Keeps the forced stop from going first. The graceful one has asked the service by now but
    // may not have begun to wait yet, so its wait has to notice an exit that arrives in between.
    asked.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    vm->shutdown(ShutdownPolicy::Poweroff);
    // If this fails, the test still blocks on leaving, until the future's thread has ended.
    ASSERT_EQ(graceful.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    // Rethrows whatever the graceful stop threw, so it must also have ended without an error and
    // not just in time.
    graceful.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{10});
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HCSVirtualMachineLifecycle, shuttingDownAStoppedInstanceChangesNothing)
{
    services.systems["alpha"] = ComputeSystemState::stopped;
    const auto vm = make_instance();
    // Both calls are ruled out, so neither a request to the guest nor a forced end may reach a
    // system that has already stopped.
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(0);
    EXPECT_CALL(*services.hcs, shutdown_compute_system).Times(0);

    vm->shutdown(ShutdownPolicy::Powerdown);
    EXPECT_TRUE(logger->contains(logging::Level::info, "alpha",
                                 "Ignoring shutdown since instance is already stopped."));
}

TEST_F(HCSVirtualMachineLifecycle, suspendPausesSavesAndTerminatesIntoSuspended)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    {
        // Ties the three calls to this order: the guest has to stand still before its memory is
        // written, and its system may end only once the image is on disk.
        InSequence order;
        EXPECT_CALL(*services.hcs, pause_compute_system);
        EXPECT_CALL(*services.hcs, save_compute_system(_, saved_state_file()));
        EXPECT_CALL(*services.hcs, terminate_compute_system);
    }

    vm->suspend();

    EXPECT_EQ(vm->state(), State::suspended);
    EXPECT_TRUE(fs::exists(saved_state_file()));
}

// A state query while the memory image is written (a client's poll) sees the paused system as a
// suspended instance; the suspend's own power-off must keep the image it has just written.
TEST_F(HCSVirtualMachineLifecycle, aSuspendPolledWhileItSavesKeepsItsMemoryImage)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    vm->change_state(State::running);
    // The action runs inside suspend(), after the pause and before the power-off, which is the
    // moment a client's poll could hit. It replaces the fake's own save, so it has to write the
    // image itself.
    EXPECT_CALL(*services.hcs, save_compute_system(_, saved_state_file()))
        .WillOnce(
            [&vm](const HcsSystemHandle&, const fs::path& file)
            {
                EXPECT_EQ(vm->current_state(), State::suspended);
                std::ofstream{file} << "memory";
                return OperationResult{};
            });
    // The poll has already made the instance read as suspended, and a forced stop of a suspended
    // instance drops the image without terminating. The suspend's own power-off must not take that
    // path: the system is terminated and the file stays.
    EXPECT_CALL(*services.hcs, terminate_compute_system);

    vm->suspend();

    EXPECT_EQ(vm->state(), State::suspended);
    EXPECT_TRUE(fs::exists(saved_state_file()));
    EXPECT_EQ(vm->current_state(), State::suspended);
}

// An instance whose compute system does not run is refused in words that name it and its state,
// and the compute service is asked for no pause or save.
TEST_F(HCSVirtualMachineLifecycle, suspendRefusesAnInstanceThatDoesNotRunInWords)
{
    struct Case
    {
        std::string what;
        // Brings a new instance into the state of the row through the ordinary operations.
        std::function<void(TestHCSVirtualMachine&)> prepare;
        // Compared in full, not by its beginning. An instance that was never started is off, yet
        // it too is described as stopped.
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"never started", [](auto&) {}, "Cannot suspend instance alpha while stopped."},
        {"stopped",
         [](auto& vm)
         {
             vm.start();
             // start() leaves the instance starting, and no guest answers in this test, so running
             // is set by hand.
             vm.change_state(State::running);
             vm.shutdown(ShutdownPolicy::Poweroff);
         },
         "Cannot suspend instance alpha while stopped."},
        {"suspended",
         [](auto& vm)
         {
             vm.start();
             vm.change_state(State::running);
             vm.suspend();
         },
         "Cannot suspend instance alpha while suspended."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears the system and the image of the row before, so that construction creates a new
        // system and does not find a suspended instance.
        services.systems.erase("alpha");
        fs::remove(saved_state_file());
        const auto vm = make_instance();
        c.prepare(*vm);
        // True for the suspended row alone, where the refusal must leave the image in place; in
        // the others it must not bring one about.
        const bool saved = fs::exists(saved_state_file());
        // Set after `prepare`, because the suspended row pauses and saves there as a legitimate
        // step.
        EXPECT_CALL(*services.hcs, pause_compute_system).Times(0);
        EXPECT_CALL(*services.hcs, save_compute_system).Times(0);

        EXPECT_THAT([&vm] { vm->suspend(); },
                    ThrowsMessage<VMStateInvalidException>(StrEq(c.refusal)));
        EXPECT_EQ(fs::exists(saved_state_file()), saved) << "the memory image is kept";
        // Without this the zero counts would still hold in the next row, and the suspend in its
        // `prepare` would break them.
        Mock::VerifyAndClearExpectations(&*services.hcs);
    }
}

TEST_F(HCSVirtualMachineLifecycle, aFailedPauseThrowsAndChangesNothing)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    ON_CALL(*services.hcs, pause_compute_system).WillByDefault(Return(failure));
    // A guest that could not be paused is still running, and an image written from it would not be
    // consistent.
    EXPECT_CALL(*services.hcs, save_compute_system).Times(0);

    EXPECT_THAT([&vm] { vm->suspend(); },
                ThrowsMessage<hyperv::SaveComputeSystemException>(
                    StartsWith("Could not pause VM for suspend: 0x80004005")));
    EXPECT_EQ(vm->state(), State::running);
    // The pause still fails, so a destructor that tried to suspend a running instance would meet
    // the same error.
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, aFailedSaveDropsThePartialFileAndResumes)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    ON_CALL(*services.hcs, save_compute_system)
        .WillByDefault(
            [this](auto&&...)
            {
                write_saved_state(); // half written
                return failure;
            });
    // The pause before the save had succeeded, so the guest has to be set going again when the
    // save fails.
    EXPECT_CALL(*services.hcs, resume_compute_system).Times(1);
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(0);

    EXPECT_THAT([&vm] { vm->suspend(); },
                ThrowsMessage<hyperv::SaveComputeSystemException>(
                    StartsWith("Failed to save suspended VM state to disk: 0x80004005")));
    // A half-written image left behind would make the instance read as suspended once the system
    // stops, and the next start would try to restore from it.
    EXPECT_FALSE(fs::exists(saved_state_file()));
    EXPECT_EQ(vm->state(), State::running);
    // The save is still set to fail and resume is allowed once: a suspend by the destructor would
    // break that count.
    vm->change_state(State::off);
}

TEST_F(HCSVirtualMachineLifecycle, aSaveAndResumeThatBothFailPowerTheInstanceOff)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();
    ON_CALL(*services.hcs, save_compute_system).WillByDefault(Return(failure));
    ON_CALL(*services.hcs, resume_compute_system).WillByDefault(Return(failure));
    // With neither an image nor a resumed guest, the system would stay paused for good; ending it
    // leaves a state that can be started again.
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(1);

    EXPECT_THROW(vm->suspend(), hyperv::SaveComputeSystemException);
    EXPECT_EQ(vm->state(), State::stopped);
    EXPECT_TRUE(logger->contains(logging::Level::error, "alpha",
                                 "Could not resume after failed suspend (0x80004005"));
}

TEST_F(HCSVirtualMachineLifecycle, eventsOfTheComputeSystem)
{
    services.systems["alpha"] = ComputeSystemState::running;
    const auto vm = make_instance();

    // An event that the instance does not handle is logged as a warning and leaves the state
    // alone.
    services.raise_event("alpha", hyperv::hcs::HcsEventSystemCrashInitiated);
    EXPECT_EQ(vm->state(), State::running);
    EXPECT_TRUE(logger->contains(logging::Level::warning, "alpha",
                                 "compute_system_event_callback() > Unidentified event received"));

    // An exit that no shutdown asked for gives off. The entry in the fake still says running, so
    // it is the event alone that moves the state.
    EXPECT_CALL(monitor, store_instance_state("alpha", State::off)).Times(1);
    services.raise_event("alpha", hyperv::hcs::HcsEventSystemExited);
    EXPECT_EQ(vm->state(), State::off);
    EXPECT_TRUE(logger->contains(logging::Level::info, "alpha",
                                 "compute_system_event_callback() > SystemExited event received"));
}

TEST_F(HCSVirtualMachineLifecycle, aFailedEventRegistrationIsOnlyLogged)
{
    // The first action serves the first instance and the second the other: a failure that is
    // returned and one that is thrown must both leave construction standing.
    EXPECT_CALL(*services.hcs, set_compute_system_callback)
        .WillOnce(Return(failure))
        .WillOnce(Throw(std::runtime_error{"registry gone"}));

    const auto first = make_instance();
    EXPECT_EQ(instance_lines(logging::Level::warning),
              std::vector<std::string>{"Could not set compute system callback!"});

    // The first instance is still alive here; erasing the entry makes the second one create its
    // system.
    services.systems.erase("alpha");
    const auto second = make_instance();
    EXPECT_TRUE(logger->contains(logging::Level::error, "alpha",
                                 "Caught an unhandled exception: registry gone"));
}

TEST_F(HCSVirtualMachineLifecycle, destroyingARunningInstanceSuspendsItAndRecordsItRunning)
{
    services.systems["alpha"] = ComputeSystemState::running;
    auto vm = make_instance();
    // Checks and drops what was expected of the monitor so far, so that the sequence below
    // describes the destruction alone.
    Mock::VerifyAndClearExpectations(&monitor);
    {
        // The order is the point: the suspend reports suspended, and running has to be the later
        // record, since that is what remains for the next daemon to read.
        InSequence order;
        EXPECT_CALL(monitor, store_instance_state("alpha", State::suspended));
        EXPECT_CALL(monitor, store_instance_state("alpha", State::running));
    }
    // Needed because gmock fails a call that matches none of a method's expectations, and the two
    // above cover just suspended and running.
    EXPECT_CALL(monitor, store_instance_state("alpha", State::off)).Times(AnyNumber());

    vm.reset();
    EXPECT_TRUE(fs::exists(saved_state_file()));
    // Terminated, and gone with the instance's handle.
    EXPECT_FALSE(services.systems.contains("alpha"));
}

// What the instance shows as its object goes may be a state that passes over a guest that runs
// (a countdown the daemon's end cancelled, a guest that did not answer in time): the guest is
// saved all the same and the instance recorded running, so that the next daemon resumes it. A
// start under way is left to the next daemon, which finishes it, and a guest that does not run is
// not saved.
TEST_F(HCSVirtualMachineLifecycle, whatTheComputeSystemDoesDecidesWhetherTheGoingObjectSavesIt)
{
    // `shown` is what the instance claims, `system` what the service reports, and `saved` whether
    // the destructor must write an image.
    struct Case
    {
        State shown;
        ComputeSystemState system;
        bool saved;
    };
    // Pairs of rows isolate what decides. Unknown is saved with a running system and not with a
    // stopped one; with a running system, running is saved and starting is not.
    const std::vector<Case> cases{
        {State::running, ComputeSystemState::running, true},
        {State::delayed_shutdown, ComputeSystemState::running, true},
        {State::unknown, ComputeSystemState::running, true},
        {State::suspending, ComputeSystemState::running, true},
        {State::starting, ComputeSystemState::running, false},
        {State::unknown, ComputeSystemState::stopped, false},
        {State::delayed_shutdown, ComputeSystemState::stopped, false},
    };
    for (const auto& [shown, system, saved] : cases)
    {
        SCOPED_TRACE(fmt::format("shown {}, its system {}", shown, system));
        // Placed before construction, so that the instance opens a system in this state; the shown
        // state is then set apart from it.
        services.systems["alpha"] = system;
        auto vm = make_instance();
        vm->change_state(shown);
        Mock::VerifyAndClearExpectations(&monitor);
        Mock::VerifyAndClearExpectations(&*services.hcs);
        EXPECT_CALL(*services.hcs, save_compute_system).Times(saved ? 1 : 0);
        State last_reported = shown;
        ON_CALL(monitor, store_instance_state("alpha", _))
            .WillByDefault([&last_reported](const std::string&, State state)
                           { last_reported = state; });

        vm.reset();
        // The save count says that the call was made or left out; this says that its result
        // outlives the object.
        EXPECT_EQ(fs::exists(saved_state_file()), saved);
        if (saved)
        {
            EXPECT_EQ(last_reported, State::running) << "recorded running, to be resumed";
        }
        // Checks the save count while the trace still names the row, and clears it before the next
        // instance is made.
        Mock::VerifyAndClearExpectations(&*services.hcs);
        // An image left here would spoil the check on files in a later row that must not save.
        fs::remove(saved_state_file());
        services.systems.erase("alpha");
    }
}
} // namespace
} // namespace kestrovia::test
