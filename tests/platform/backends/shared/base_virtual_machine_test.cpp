/*
 * Tests what the instance base does on its own, without a guest: shutdown checks, following the
 * zone, resizing, and the two waits of a start, for SSH and for the first boot. A fake instance
 * stands on top of the base and lets each test set the hypervisor's state, the address and the
 * failures, then counts state reports, address requests and SSH attempts. The stored state, set
 * with change_state, and the hypervisor's state are separate inputs, and a test sets the one its
 * code path reads. Tests that care about pauses replace the sleeping function, and some use real
 * sockets on the loopback address.
 */
#include "fake_backend.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_utils.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/utils/unique_fd.h>
#include <kestrovia/vm_specs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace testing;
using namespace std::chrono_literals;
using kestrovia::logging::Level;

namespace kestrovia::test
{
namespace
{
using State = VirtualMachine::State;
using Policy = VirtualMachine::ShutdownPolicy;

// The instance is made on demand and not with the fixture, so that a test can first change the
// description or choose whether the zone is available.
class BaseVirtualMachineTest : public Test
{
protected:
    // Makes a new zone and a new instance in place of any earlier ones. A reference returned by an
    // earlier call is no longer valid after the next one.
    FakeVirtualMachine& make_vm(bool zone_available = true)
    {
        zone = make_zone(zone_available);
        vm.emplace("vm1", desc, keys, *zone, QDir{QString::fromStdString(dir.path().string())});
        return *vm;
    }

    TempDir dir;
    VirtualMachineDescription desc;
    SSHClientKeyProvider keys{""};
    std::unique_ptr<NiceMock<MockAvailabilityZone>> zone;
    std::optional<FakeVirtualMachine> vm;
};

TEST_F(BaseVirtualMachineTest, the_shutdown_checks_follow_the_stored_state_and_the_policy)
{
    // What one check should do: pass, or throw one of two exception types with exactly this
    // message. The idempotent kind says that there is nothing left to shut down, the invalid kind
    // that the request cannot be met in this state.
    struct Outcome
    {
        enum Kind
        {
            go_ahead,
            idempotent,
            invalid
        } kind;
        std::string message;
    };
    const Outcome go{Outcome::go_ahead, ""};
    const Outcome stopped{Outcome::idempotent,
                          "Ignoring shutdown since instance is already stopped."};
    const Outcome unavailable{Outcome::idempotent,
                              "Ignoring shutdown since instance is unavailable."};
    const Outcome while_starting{Outcome::invalid, "Cannot shut down instance vm1 while starting."};
    const Outcome while_suspending{Outcome::invalid,
                                   "Cannot shut down instance vm1 while suspending."};
    struct Row
    {
        State state;
        Outcome powerdown, poweroff, halt;
    };
    // Poweroff gets through wherever there is something left to stop, even while starting or
    // suspending. Powerdown and Halt agree in every row but the last: for a suspended instance
    // Powerdown is an error, while Halt has nothing to do.
    const std::vector<Row> table{
        {State::off, stopped, stopped, stopped},
        {State::stopped, stopped, stopped, stopped},
        {State::unavailable, unavailable, unavailable, unavailable},
        {State::starting, while_starting, go, while_starting},
        {State::restarting, while_starting, go, while_starting},
        {State::running, go, go, go},
        {State::delayed_shutdown, go, go, go},
        {State::unknown, go, go, go},
        {State::suspending, while_suspending, go, while_suspending},
        {State::suspended,
         {Outcome::invalid, "Cannot shut down suspended instance vm1."},
         go,
         {Outcome::idempotent, "Ignoring shutdown since instance is already suspended."}},
    };

    auto& instance = make_vm();
    // Ten states with three policies make thirty checks. The context names the pair, since a
    // failure inside the loops would not tell which one it was.
    for (const auto& row : table)
    {
        for (const auto& [policy, expected] :
             {std::pair{Policy::Powerdown, row.powerdown},
              std::pair{Policy::Poweroff, row.poweroff}, std::pair{Policy::Halt, row.halt}})
        {
            instance.change_state(row.state);
            const auto context =
                fmt::format("state {}, policy {}", row.state, static_cast<int>(policy));
            const auto check = [&] { instance.check_state_for_shutdown(policy); };
            switch (expected.kind)
            {
            case Outcome::go_ahead:
                EXPECT_NO_THROW(check()) << context;
                break;
            case Outcome::idempotent:
                EXPECT_EQ(message_of<VMStateIdempotentException>(check), expected.message)
                    << context;
                break;
            case Outcome::invalid:
                EXPECT_EQ(message_of<VMStateInvalidException>(check), expected.message) << context;
                break;
            }
            // The check reads the stored state and changes nothing.
            EXPECT_EQ(instance.state(), row.state) << context;
        }
    }
}

TEST_F(BaseVirtualMachineTest, follows_its_zone_and_asks_for_a_restart_only_when_it_ran)
{
    auto& instance = make_vm();
    ASSERT_EQ(instance.state(), State::off);

    // Nothing to change: no shutdown and no state report.
    EXPECT_FALSE(instance.set_available(true));
    // The opposite case of nothing to change: the instance is already unavailable when its zone
    // goes away.
    instance.change_state(State::unavailable);
    EXPECT_FALSE(instance.set_available(false));
    EXPECT_TRUE(instance.shutdowns.empty());
    EXPECT_EQ(instance.state_updates, 0);

    struct Case
    {
        State before;
        bool restart;
    };
    // An instance that was running or on its way up should come back with the zone. One that was
    // stopped or suspended should not.
    for (const auto& [before, restart] :
         {Case{State::running, true}, Case{State::starting, true}, Case{State::restarting, true},
          Case{State::stopped, false}, Case{State::suspended, false}})
    {
        // Cleared in each round, because all the cases share one instance and the counts below are
        // for one round trip.
        instance.shutdowns.clear();
        instance.state_updates = 0;
        instance.change_state(before);
        EXPECT_FALSE(instance.set_available(false));
        // The forced policy is used since it also gets through while the instance is starting,
        // where the other two policies are refused.
        EXPECT_THAT(instance.shutdowns, ElementsAre(Policy::Poweroff));
        EXPECT_EQ(instance.state(), State::unavailable);
        // The state is unavailable by now, so the answer rests on what the instance remembered
        // from before. It ends up off either way, and starting it again is left to the caller.
        EXPECT_EQ(instance.set_available(true), restart) << fmt::format("{}", before);
        EXPECT_EQ(instance.state(), State::off);
        // One report for becoming unavailable and one for becoming off.
        EXPECT_EQ(instance.state_updates, 2);
    }
}

TEST_F(BaseVirtualMachineTest, an_instance_made_in_an_unavailable_zone_is_not_restarted)
{
    auto& instance = make_vm(/*zone_available=*/false);
    EXPECT_EQ(instance.state(), State::unavailable);
    // There is no earlier running state to remember here, so the zone's return asks for nothing.
    EXPECT_FALSE(instance.set_available(true));
    EXPECT_EQ(instance.state(), State::off);
}

TEST_F(BaseVirtualMachineTest, a_failed_shutdown_leaves_the_instance_in_its_state)
{
    auto& instance = make_vm();
    instance.change_state(State::running);
    instance.fail_shutdown = true;
    // The exception reaches the caller before the state is touched. If the state were set first, a
    // running instance would be shown as unavailable.
    EXPECT_THROW(instance.set_available(false), std::runtime_error);
    EXPECT_EQ(instance.state(), State::running);
    EXPECT_EQ(instance.state_updates, 0);
}

TEST_F(BaseVirtualMachineTest, a_disk_resize_tells_only_core_images_how_to_grow_the_partition)
{
    struct Case
    {
        std::string release;
        bool notice;
    };
    // The word is looked for with its capital letter, anywhere in the release: "core 24" does not
    // count, while "OrlenaCore24" does, although no space sets the word apart.
    for (const auto& [release, notice] :
         {Case{"24.04 LTS", false}, Case{"core 24", false}, Case{"", false}, Case{"Core", true},
          Case{"Orlena Core 24", true}, Case{"OrlenaCore24", true}})
    {
        // The release is read from the description the instance was made with.
        desc.image.original_release = release;
        make_vm();
        // The entry already there shows that the notice is appended and that nothing is replaced.
        std::vector<std::string> notices{"earlier"};
        vm->resize_disk_and_report(MemorySize{"10G"}, notices);
        EXPECT_THAT(vm->resized_to, ElementsAre(MemorySize{"10G"})) << release;
        // Ends the test on a wrong size, since notices[1] is read below.
        ASSERT_EQ(notices.size(), notice ? 2u : 1u) << release;
        if (!notice)
            continue;
        // The length pins the whole text, of which the matchers spell out just the beginning, one
        // command and the end. A change to the wording has to change this number too.
        EXPECT_EQ(notices[1].size(), 413u);
        EXPECT_THAT(notices[1],
                    AllOf(StartsWith("Disk resized. To make the new space available on this "
                                     "Orlena Core instance, use lsblk"),
                          HasSubstr("\n\n        kestrovia exec <instance> -- sudo growpart "
                                    "/dev/<disk_device> <partition_number>\n"),
                          EndsWith("below:\n\n        kestrovia info <instance>\n")));
    }

    desc.image.original_release = "Orlena Core 24";
    // The notice may be added only after the resize has worked. Otherwise the user would be told
    // to grow a partition on a disk that kept its size.
    make_vm().fail_resize = true;
    std::vector<std::string> notices;
    EXPECT_THROW(vm->resize_disk_and_report(MemorySize{"10G"}, notices), std::runtime_error);
    EXPECT_TRUE(notices.empty());
}

TEST_F(BaseVirtualMachineTest, the_base_offers_neither_networks_nor_snapshots)
{
    auto& instance = make_vm();
    // Makes the fake leave snapshots to the base, whose answer is the exception expected below.
    instance.snapshots_supported = false;
    EXPECT_EQ(message_of<NotImplementedOnThisBackendException>(
                  [&] { instance.add_network_interface(0, "52:54:00:00:00:01", {}); }),
              "The networks feature is not implemented on this backend.");

    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
    EXPECT_EQ(message_of<NotImplementedOnThisBackendException>(
                  [&] { instance.take_snapshot(VMSpecs{}, "first", ""); }),
              "The snapshots feature is not implemented on this backend.");
    // The name it had reserved is free again.
    EXPECT_EQ(instance.get_num_snapshots(), 0);
    EXPECT_THROW(instance.get_snapshot("first"), NoSuchSnapshotException);
}

TEST_F(BaseVirtualMachineTest,
       commands_and_addresses_need_a_running_instance_and_make_no_ssh_traffic)
{
    auto& instance = make_vm();
    // With an address at hand, the state is the one thing that can hold the calls back.
    instance.host = "127.0.0.1";
    for (const auto state : {State::off, State::stopped, State::starting, State::suspended,
                             State::unknown, State::unavailable})
    {
        // Sets the state that the hypervisor reports. The stored state is left alone, so the
        // refusals must come from asking the hypervisor.
        instance.hypervisor_state = state;
        // Listing addresses gives an empty list for an instance that is not running, whereas
        // running a command throws.
        EXPECT_TRUE(instance.get_all_ipv4().empty());
        EXPECT_EQ(message_of<SSHVMNotRunning>([&] { instance.ssh_exec("true", false); }),
                  "SSH unavailable on instance vm1: not running");
        EXPECT_THROW(instance.new_ssh_session(), SSHVMNotRunning);
    }
    // Not even the address was asked for, in any of the six states: the state is checked first.
    EXPECT_EQ(instance.hostname_requests, 0);
}

TEST_F(BaseVirtualMachineTest, a_zero_time_out_makes_no_attempt_and_leaves_the_state_unknown)
{
    auto& instance = make_vm();
    instance.change_state(State::starting);
    EXPECT_EQ(message_of<std::runtime_error>([&] { instance.wait_until_ssh_up(0ms); }),
              "vm1: timed out waiting for response");
    // A time-out of the SSH wait moves the instance from starting to unknown and reports that
    // once.
    EXPECT_EQ(instance.state(), State::unknown);
    EXPECT_EQ(instance.state_updates, 1);
    EXPECT_EQ(instance.ssh_attempts, 0);

    EXPECT_EQ(message_of<std::runtime_error>([&] { instance.wait_for_initialization(0ms); }),
              "timed out waiting for initialization to complete");
    // Still one: a time-out of the first-boot wait throws but reports no state.
    EXPECT_EQ(instance.state_updates, 1);
}

// Both waits try at most once a second: after a try that failed at once they sleep the time-out
// when it is shorter than a second, else a second.
TEST_F(BaseVirtualMachineTest, the_waits_sleep_the_time_out_or_a_second_between_tries)
{
    // The pauses go through this function, so replacing it lets the test record how long each one
    // was meant to be.
    ReplacedSingleton<Utils, MockUtils> utils;
    auto& instance = make_vm();
    // No address yet: every try fails at once, the SSH wait's and the first-boot wait's alike.
    const std::vector<std::pair<const char*, std::function<void(std::chrono::milliseconds)>>> waits{
        {"SSH", [&](auto timeout) { instance.wait_until_ssh_up(timeout); }},
        {"first boot", [&](auto timeout) { instance.wait_for_initialization(timeout); }}};
    for (const auto& [what, wait] : waits)
    {
        // The pause is the smaller of the time-out and one second: 300 ms stays 300 ms, while 1500
        // ms and 2500 ms both give 1000 ms.
        for (const auto& [timeout, expected] :
             {std::pair{300ms, 300ms}, std::pair{1500ms, 1000ms}, std::pair{2500ms, 1000ms}})
        {
            instance.hostname_requests = 0;
            std::vector<std::chrono::milliseconds> pauses;
            EXPECT_CALL(*utils, sleep_milliseconds(_))
                .WillRepeatedly(
                    [&](std::chrono::milliseconds pause)
                    {
                        pauses.push_back(pause);
                        // Sleeps a tenth of the pause, which makes for a quick test and many
                        // tries: with 2500 ms, about 25 pauses of 100 ms fit in. Without any sleep
                        // the wait would spin until its time-out, as the time it measures is real.
                        std::this_thread::sleep_for(pause / 10);
                    });
            EXPECT_THROW(wait(timeout), std::runtime_error) << what;
            // Needed because Each holds for an empty list too.
            ASSERT_FALSE(pauses.empty()) << what;
            // Every pause has the full length, the last one included: it is not cut down to the
            // time that is left.
            EXPECT_THAT(pauses, Each(expected)) << what << " " << timeout.count();
            // Each pause follows a try, and a try asks for the address, so there are at least as
            // many requests as pauses.
            EXPECT_GE(instance.hostname_requests, static_cast<int>(pauses.size())) << what;
            // Drops the expectation before pauses goes out of scope, since its action holds a
            // reference to that list. The next round sets a new one.
            Mock::VerifyAndClearExpectations(&*utils);
        }
    }
}

TEST_F(BaseVirtualMachineTest, a_try_that_watched_for_the_server_is_followed_by_no_pause)
{
    ReplacedSingleton<Utils, MockUtils> utils;
    auto& instance = make_vm();
    // An address where nothing listens: each try watches for the server's line for a while.
    instance.host = "127.0.0.1";
    // Binding to port 0 makes the system choose a free port, and getsockname tells which one it
    // was. The socket is closed when the lambda returns and never listened, so connecting to the
    // port is refused.
    instance.port = []
    {
        utils::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error{"no free port"};
        return static_cast<int>(ntohs(address.sin_port));
    }();
    // The time spent watching already keeps the tries apart, so a further pause would only delay
    // noticing the server.
    EXPECT_CALL(*utils, sleep_milliseconds(_)).Times(0);
    EXPECT_THROW(instance.wait_until_ssh_up(2500ms), std::runtime_error);
    // One try must give up early enough for another to fit into 2500 ms.
    EXPECT_GE(instance.ssh_attempts, 2);
}

// A connection made to QEMU's forwarder before the guest has its network is never taken back: the
// forwarder reaches the guest's server with it later, and the server starts a process for it.
TEST_F(BaseVirtualMachineTest,
       the_ssh_wait_connects_nothing_until_the_guest_has_started_its_network)
{
    ReplacedSingleton<Utils, MockUtils> utils;
    std::vector<std::chrono::milliseconds> pauses;
    EXPECT_CALL(*utils, sleep_milliseconds(_))
        .WillRepeatedly(
            [&](std::chrono::milliseconds pause)
            {
                pauses.push_back(pause);
                // Sleeps the full pause here, because the looks at the network are meant to be
                // spread over real time.
                std::this_thread::sleep_for(pause);
            });
    auto& instance = make_vm();
    // A server that accepts and stays silent, as the forwarder does for a guest without its
    // network.
    utils::UniqueFd listening{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // The system completes connections up to this backlog by itself, so one made by the wait is
    // counted even if accept_all runs later.
    ASSERT_EQ(::listen(listening.get(), 64), 0);
    ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    instance.host = "127.0.0.1";
    instance.port = ntohs(address.sin_port);
    std::vector<utils::UniqueFd> accepted;
    // Takes every connection that is waiting and returns how many there have been in total. The
    // listening socket does not block, so the loop ends at the first accept that finds none. The
    // accepted ones stay open in the list, so that the other side sees silence and not a closed
    // connection.
    const auto accept_all = [&]
    {
        while (auto fd =
                   utils::UniqueFd{::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC)})
            accepted.push_back(std::move(fd));
        return accepted.size();
    };

    // Looks 1 to 25 report no network, and look 26 is the first to report one.
    constexpr int looks_without_network = 25;
    int looks = 0;
    instance.network_started = [&]() -> std::optional<bool>
    {
        if (++looks <= looks_without_network)
        {
            // Checked at every look and not once at the end, so that a connection made too early
            // is caught near the moment it was made.
            EXPECT_EQ(accept_all(), 0u)
                << "a connection before the guest's network, look " << looks;
            return false;
        }
        return true;
    };
    // About 2.2 s of holding tries, each watching for the network for its whole pause, so that no
    // pause follows it; then about a second of probing.
    EXPECT_THROW(instance.wait_until_ssh_up(3000ms), std::runtime_error);
    // The wait got past the holding phase, without which the last check would have nothing to
    // count.
    EXPECT_GT(looks, looks_without_network);
    // These are the short pauses between two looks. The pause of one second that follows a try
    // failing at once must not appear.
    EXPECT_THAT(pauses, Each(100ms));
    EXPECT_GE(pauses.size(), 20u);

    // Once the network is up, silent connections go after a short patience: its address follows
    // within a moment, and only a connection made after it reaches the guest. A probe that kept
    // its usual patience would have made one in that second.
    EXPECT_GE(accept_all(), 2u);
}

TEST_F(BaseVirtualMachineTest, a_shutdown_during_start_ends_both_waits_and_wakes_the_waiters)
{
    auto& instance = make_vm();
    // The hypervisor says off while a start is being waited for, which the waits take for a
    // shutdown during the start.
    instance.hypervisor_state = State::off;

    for (const auto& wait :
         std::vector<std::function<void()>>{[&] { instance.wait_until_ssh_up(60s); },
                                            [&] { instance.wait_for_initialization(60s); }})
    {
        // The round before has left the flag set and used up the saved message, so both are set
        // anew for each wait.
        instance.shutdown_while_starting = false;
        instance.saved_error_msg = "the hypervisor stopped it";
        // A second thread that waits as other users of the instance do, on the condition variable
        // and the flag. It does not matter which thread comes first: if the flag is already set,
        // the predicate holds at once. If the flag is never set, the result is false after 60
        // seconds.
        auto waiter =
            std::async(std::launch::async,
                       [&]
                       {
                           std::unique_lock lock{instance.session_mutex};
                           return instance.start_wait.wait_for(
                               lock, 60s, [&] { return instance.shutdown_while_starting; });
                       });

        // Caught by hand because the name carried by the exception is checked as well as its
        // message.
        try
        {
            wait();
            ADD_FAILURE() << "the wait returned";
        }
        catch (const StartException& e)
        {
            EXPECT_STREQ(e.what(), "Instance shutdown during start: the hypervisor stopped it");
            EXPECT_EQ(e.name(), "vm1");
        }
        EXPECT_TRUE(waiter.get());
        // The detail is used up by the exception, so it cannot turn up in the message of a later
        // start. The call after the loop relies on this.
        EXPECT_TRUE(instance.saved_error_msg.empty());
    }

    // Without a saved detail the message ends after its text.
    EXPECT_EQ(message_of<StartException>([&] { instance.wait_until_ssh_up(60s); }),
              "Instance shutdown during start");
    // The state is looked at before any connection is tried.
    EXPECT_EQ(instance.ssh_attempts, 0);
}

// An instance suspended while it boots (the suspend came in after the start's turn) ends both
// waits at their next attempt: its paused guest will not answer, and the instance stays
// suspended rather than being made unknown at the wait's end.
TEST_F(BaseVirtualMachineTest,
       a_suspend_during_start_ends_both_waits_and_keeps_the_instance_suspended)
{
    auto& instance = make_vm();
    instance.hypervisor_state = State::suspended;
    for (const auto& wait :
         std::vector<std::function<void()>>{[&] { instance.wait_until_ssh_up(120s); },
                                            [&] { instance.wait_for_initialization(120s); }})
    {
        const auto started = std::chrono::steady_clock::now();
        try
        {
            wait();
            ADD_FAILURE() << "the wait returned";
        }
        catch (const StartException& e)
        {
            EXPECT_STREQ(e.what(), "Instance suspended during start");
        }
        // Far below the 120 s time-out, so the wait must have ended because of the suspend.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        // The wait also brings the stored state in line with the hypervisor's. A time-out would
        // have left unknown here.
        EXPECT_EQ(instance.state(), State::suspended);
    }
    EXPECT_EQ(instance.ssh_attempts, 0);
}

// A daemon that stops does not wait for an instance whose guest never answers: both waits end at
// their next attempt, and the instance is not made unknown, as a timeout makes it.
TEST_F(BaseVirtualMachineTest, a_stopping_daemon_ends_both_waits_at_their_next_attempt)
{
    auto& instance = make_vm(); // running, but its guest has no address yet
    for (const auto& wait :
         std::vector<std::function<void()>>{[&] { instance.wait_until_ssh_up(120s); },
                                            [&] { instance.wait_for_initialization(120s); }})
    {
        // Taken back for the second wait, which would otherwise end at its first attempt.
        instance.start_waits_abandoned = false;
        // A known state to start from, so that a change to unknown would be seen below.
        instance.change_state(State::starting);
        auto waited =
            std::async(std::launch::async, [&] { return message_of<StartException>(wait); });
        // Longer than the pause of one second between tries, so the wait has gone on after a
        // failed try and not merely been slow to make its first.
        EXPECT_EQ(waited.wait_for(1500ms), std::future_status::timeout) << "the wait went on";

        instance.start_waits_abandoned = true;
        // The wait has to notice the flag by itself, at the latest after its current pause. Ten
        // seconds leave ample room for that and are still far from the 120 s time-out.
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_THAT(waited.get(), testing::StartsWith("The daemon is stopping"));
        EXPECT_NE(instance.state(), State::unknown);
    }
    // Shows that the SSH wait was really trying, unlike in the shutdown and suspend tests, where
    // the count stays at zero.
    EXPECT_GT(instance.ssh_attempts, 0);
}
} // namespace
} // namespace kestrovia::test
