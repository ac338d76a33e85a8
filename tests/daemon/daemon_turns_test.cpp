// Requests from several clients at once: an operation that waits for a guest or a disk holds its
// instance's turn on a worker while the daemon answers everybody else, and the operations on one
// instance take turns in the order they came.
#include "bridge_exceptions.h"
#include "handler_test_fixture.h"
#include "mocks/mock_vm_image_host.h"
#include "support/rpc_test_server.h"

#include <kestrovia/daemon/instance_turns.h>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <list>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;

namespace
{
// A step of the fake backend that blocks its worker until the test lets it go on.
struct Gate
{
    // Only the first step that passes is held; once open, every step goes through.
    void pass()
    {
        // A second set_value on the same promise would throw, and several steps may pass one gate,
        // so only the first announces itself. The wait that follows blocks whoever arrives before
        // open().
        std::call_once(first, [this] { entered.set_value(); });
        opened_future.wait();
    }
    // May be called once for a gate: a second call would throw std::future_error.
    void open() { opened.set_value(); }
    // A wait of zero makes this a poll, so it can serve as the condition of spin_until while the
    // event loop keeps turning.
    bool reached() { return entered_future.wait_for(0s) == std::future_status::ready; }

    std::once_flag first;
    std::promise<void> entered;
    // Initialised from the promise above it, so the declaration order matters. The future is
    // shared because it may be waited on from several threads and more than once.
    std::shared_future<void> entered_future{entered.get_future().share()};
    std::promise<void> opened;
    std::shared_future<void> opened_future{opened.get_future().share()};
};

// A template because the request messages are unrelated types that merely have the same
// instance_names field.
template <typename Request>
void name_instance(Request& request, const std::string& name)
{
    request.mutable_instance_names()->add_instance_name(name);
}

// One slow operation on instance "held": how its backend step blocks, how it is asked for, and
// the state it leaves (a purge leaves no instance).
struct SlowOperation
{
    // Selects the branch in begin and status_of_first, and names the test case once its hyphens
    // are removed.
    const char* name;
    State initial;
    // Compared with what the following start sees, except where this is running, the instance is
    // removed or no turn is held.
    State after;
    bool removes{false};
    // Whether it holds the instance's turn while it waits: a question to the client and the
    // image indexes hold none.
    bool holds_turn{true};
};

// Take force-stop: "held" begins running, the shutdown step is asked to power off and blocks, and
// once the gate opens it leaves off. The start queued behind it must then see off, not running.
const SlowOperation slow_operations[] = {
    {"stop", State::running, State::stopped},
    {"force-stop", State::running, State::off},
    {"suspend", State::running, State::suspended},
    {"restart", State::running, State::running},
    {"snapshot", State::stopped, State::stopped},
    {"restore", State::stopped, State::stopped},
    // The end of a countdown whose announcement the guest is slow to take.
    {"delayed-stop", State::running, State::stopped},
    {"purge", State::running, State::off, true},
    // The emulator of a start is held at the backend's seam.
    {"start", State::stopped, State::running},
    // A clone whose disk copy takes its time.
    {"clone", State::stopped, State::stopped},
    // A mount whose server does not end.
    {"umount", State::running, State::running},
    // A client that does not answer whether "held" may be bridged.
    {"set", State::stopped, State::stopped, false, false},
    // A refresh of the image indexes that takes its time.
    {"find", State::stopped, State::stopped, false, false},
};

// Makes the slow steps of "held" block at one gate. They are installed for all operations alike,
// and the one that begin asks for decides which step gets there.
struct TurnsTest : kt::HandlerTest, WithParamInterface<SlowOperation>
{
    TurnsTest()
    {
        // HandlerTest's hook calls this when an instance object is made, so it has to be set
        // before the daemon starts.
        extra_setup = [this](kt::MockVirtualMachine& vm)
        {
            // Other instances keep the quick defaults, which is why "other" can be stopped while
            // the gate is shut.
            if (vm.name != "held")
                return;
            // The state changes only after the gate opens, so the mock shows its old state for as
            // long as the step is held. The lambdas below copy this one, since it goes out of
            // scope before they run.
            const auto blocked = [this, &vm](State after)
            {
                gate.pass();
                vm.change_state(after);
            };
            ON_CALL(vm, shutdown)
                .WillByDefault(
                    [this, blocked](kv::VirtualMachine::ShutdownPolicy policy)
                    {
                        blocked(policy == kv::VirtualMachine::ShutdownPolicy::Poweroff
                                    ? State::off
                                    : State::stopped);
                        // Noted after the gate and the state change, so an entry in the list means
                        // that the step has ended.
                        note("<shutdown>");
                    });
            ON_CALL(vm, ssh_exec(StartsWith("wall"), _))
                .WillByDefault(
                    [this, blocked](const std::string& command, bool)
                    {
                        blocked(State::running);
                        note(command);
                        return std::string{};
                    });
            ON_CALL(vm, suspend).WillByDefault([blocked] { blocked(State::suspended); });
            // gMock tries the newest ON_CALL first: a command that begins with "wall" and also
            // contains "reboot" would be answered here and not be noted.
            ON_CALL(vm, ssh_exec(HasSubstr("reboot"), _))
                .WillByDefault(
                    [blocked](const std::string&, bool)
                    {
                        blocked(State::running);
                        return std::string{};
                    });
            ON_CALL(vm, take_snapshot)
                .WillByDefault(
                    [this, blocked](const kv::VMSpecs&, const std::string&, const std::string&)
                    {
                        blocked(State::stopped);
                        return std::shared_ptr<const kv::Snapshot>{snapshot};
                    });
            ON_CALL(vm, restore_snapshot)
                .WillByDefault(
                    [blocked](const std::string&, kv::VMSpecs& specs)
                    {
                        blocked(State::stopped);
                        specs.num_cores = 3;
                    });
            // The typed matcher picks the overload that takes a name.
            ON_CALL(vm, get_snapshot(Matcher<const std::string&>(_)))
                .WillByDefault(Return(snapshot));
            ON_CALL(vm, start).WillByDefault(
                [this, &vm]
                {
                    // In this case both starts of the test pass here. The first is held, and the
                    // second finds the gate already open.
                    if (kind() == "start")
                        gate.pass();
                    // False if the start ran while the gate was still shut, that is, if it
                    // overtook the slow step.
                    started_after_slow_step =
                        gate.opened_future.wait_for(0s) == std::future_status::ready;
                    // Read before the state changes, so that it shows what the previous operation
                    // left behind.
                    state_seen_by_start = vm.state();
                    vm.change_state(State::running);
                });
        };
        ON_CALL(*snapshot, get_name).WillByDefault(Return("snapshot1"));
        ON_CALL(factory(), clone_instance)
            .WillByDefault(
                [this](const kv::VMSpecs&, const kv::VMSpecs&, const std::string&,
                       const std::string& destination, const kv::VMImage&,
                       const kv::SSHKeyProvider&, kv::VMStatusMonitor&) -> kv::VirtualMachine::UPtr
                {
                    // The copy blocks in the factory, not in "held" itself. The clone's object is
                    // made directly rather than by the fixture's make_instance, so instance() does
                    // not know it.
                    gate.pass();
                    return std::make_unique<NiceMock<kt::MockVirtualMachine>>(destination,
                                                                              State::off);
                });
        if (kind() == "find")
        {
            // Every refresh of the index waits at the gate, the one at the daemon's start too.
            auto host = std::make_unique<NiceMock<kt::MockVMImageHost>>();
            // Because the refresh at the daemon's start may get here first, a reached gate does
            // not prove that the find has begun. That the find waits shows in its call not being
            // done.
            ON_CALL(*host, update_manifests).WillByDefault([this](bool) { gate.pass(); });
            image_hosts.push_back(std::move(host));
        }
        if (kind() == "set")
        {
            // The network that the set request is to add to "held"; the test looks for eth1 among
            // its extra interfaces at the end.
            ON_CALL(*settings, get(QString{"local.bridged-network"}))
                .WillByDefault(Return(QString{"eth1"}));
            // Bridging "held" to eth1 needs the user's consent.
            ON_CALL(factory(), networks)
                .WillByDefault(Return(std::vector<kv::NetworkInterfaceInfo>{
                    {"eth1", "Ethernet", "wired", {"192.168.7.0/24"}, true}}));
            kv::SetRequest answer;
            answer.set_authorized(true);
            set_call.stream.queue_request(answer);
            // The answer is queued beforehand, but reading it blocks at the gate. To the daemon
            // this looks like a client that has been asked and has not replied.
            set_call.stream.before_read = [this] { gate.pass(); };
        }
    }

    // Can be used in the constructor too, because GoogleTest sets the parameter before it builds
    // the fixture.
    std::string kind() const { return GetParam().name; }

    // A mount of "held" whose handler is active and whose server does not end at once.
    void mount_held()
    {
        mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
        ON_CALL(*mount, stop_impl).WillByDefault([this](bool) { gate.pass(); });
        // The handler is started directly and then entered both in the daemon's handlers and in
        // the specs of "held", for the test checks that umount clears both. The daemon must have
        // been started, as at() throws for an unknown instance.
        mount->start(kv::ReplyChannel{}, 1s);
        daemon->mount_handlers["held"]["/data"] = mount;
        daemon->instance_specs.at("held").mounts["/data"] =
            kv::VMMount{"/", {}, {}, kv::VMMount::MountType::Classic};
    }

    // Asks for the operation on "held" as a client would; the call is left under way.
    std::function<bool()> begin(const SlowOperation& operation)
    {
        // Returns a check that tells whether the operation has ended, without waiting for it, so
        // the test can ask while the gate is shut.
        const std::string kind = operation.name;
        if (kind == "stop" || kind == "force-stop")
        {
            // A list keeps its elements in place, so this reference and the one captured below
            // stay valid when the test adds the stop of "other".
            auto& call = stops.emplace_back();
            name_instance(call.request, "held");
            call.request.set_force_stop(kind == "force-stop");
            daemon->stop(&call.request, &call.stream, &call.context);
            return [&call] { return call.done(); };
        }
        if (kind == "suspend")
        {
            name_instance(suspend_call.request, "held");
            daemon->suspend(&suspend_call.request, &suspend_call.stream, &suspend_call.context);
            return [this] { return suspend_call.done(); };
        }
        if (kind == "restart")
        {
            name_instance(restart_call.request, "held");
            daemon->restart(&restart_call.request, &restart_call.stream, &restart_call.context);
            return [this] { return restart_call.done(); };
        }
        if (kind == "delayed-stop")
        {
            // Shorter than a minute: the countdown ends at its first tick.
            EXPECT_TRUE(daemon->lifecycle_requests->shutdown_vm(instance("held"), 50ms).ok());
            // shutdown_vm returns while the countdown is still running. Without this wait the
            // start could be queued before the countdown has taken the turn, and would rightly go
            // first.
            EXPECT_TRUE(kt::spin_until([this] { return daemon->instance_turns.held("held"); }))
                << "the countdown never ended";
            // No client call stands for a countdown, so its end is read from what the guest saw.
            // Entries are made after the gate, so the list is empty while it is shut.
            return [this] { return seen_by_guest().size() > 1; };
        }
        if (kind == "purge")
        {
            purge_call.request.add_instance_snapshot_pairs()->set_instance_name("held");
            purge_call.request.set_purge(true);
            daemon->delet(&purge_call.request, &purge_call.stream, &purge_call.context);
            return [this] { return purge_call.done(); };
        }
        if (kind == "snapshot")
        {
            snapshot_call.request.set_instance("held");
            daemon->snapshot(&snapshot_call.request, &snapshot_call.stream, &snapshot_call.context);
            return [this] { return snapshot_call.done(); };
        }
        if (kind == "start")
        {
            auto& call = first_start;
            name_instance(call.request, "held");
            daemon->start(&call.request, &call.stream, &call.context);
            return [&call] { return call.done(); };
        }
        if (kind == "clone")
        {
            // The request names no destination; the daemon's own choice, "held-clone1", is looked
            // for in the database later.
            clone_call.request.set_source_name("held");
            daemon->clone(&clone_call.request, &clone_call.stream, &clone_call.context);
            return [this] { return clone_call.done(); };
        }
        if (kind == "umount")
        {
            // Done here and not in the constructor because it fills tables of the daemon, which
            // does not exist until start_with.
            mount_held();
            auto* path = umount_call.request.add_target_paths();
            path->set_instance_name("held");
            path->set_target_path("/data");
            daemon->umount(&umount_call.request, &umount_call.stream, &umount_call.context);
            return [this] { return umount_call.done(); };
        }
        if (kind == "set")
        {
            set_call.request.set_key("local.held.bridged");
            set_call.request.set_val("true");
            daemon->set(&set_call.request, &set_call.stream, &set_call.context);
            return [this] { return set_call.done(); };
        }
        if (kind == "find")
        {
            daemon->find(&find_call.request, &find_call.stream, &find_call.context);
            return [this] { return find_call.done(); };
        }
        // Restore is the kind left over. A new operation in the table needs its own branch above,
        // and one in status_of_first, or it would be run and judged as a restore.
        restore_call.request.set_instance("held");
        restore_call.request.set_snapshot("snapshot1");
        restore_call.request.set_destructive(true);
        daemon->restore(&restore_call.request, &restore_call.stream, &restore_call.context);
        return [this] { return restore_call.done(); };
    }

    grpc::Status status_of_first()
    {
        const std::string kind = GetParam().name;
        // The front of the list is the stop of "held", since begin adds it before the test adds
        // the one of "other".
        if (kind == "stop" || kind == "force-stop")
            return stops.front().status();
        if (kind == "suspend")
            return suspend_call.status();
        if (kind == "restart")
            return restart_call.status();
        if (kind == "snapshot")
            return snapshot_call.status();
        // The countdown has no call to take a status from, so a queue without turns stands for its
        // success and a timeout becomes an error with a text to print.
        if (kind == "delayed-stop")
            return kt::spin_until([this] { return daemon->instance_turns.idle(); })
                       ? grpc::Status::OK
                       : grpc::Status{grpc::StatusCode::DEADLINE_EXCEEDED, "still counting"};
        if (kind == "purge")
            return purge_call.status();
        if (kind == "start")
            return first_start.status();
        if (kind == "clone")
            return clone_call.status();
        if (kind == "umount")
            return umount_call.status();
        if (kind == "set")
            return set_call.status();
        if (kind == "find")
            return find_call.status();
        return restore_call.status();
    }

    std::string listed_state(const std::string& name)
    {
        kt::HandlerCall<kv::ListRequest, kv::ListReply> call;
        daemon->list(&call.request, &call.stream, &call.context);
        EXPECT_TRUE(call.status().ok()) << call.status().error_message();
        const auto replies = call.replies();
        // This text and "missing" below are no status names, so a comparison with an expected
        // state fails with a readable reason.
        if (replies.empty())
            return "no reply";
        for (const auto& instance : replies.back().instance_list().instances())
            if (instance.name() == name)
                return kv::InstanceStatus_Status_Name(instance.instance_status().status());
        return "missing";
    }

    // Called from the backend steps on worker threads while the test reads the list, hence the
    // lock.
    void note(const std::string& what)
    {
        std::lock_guard lock{guest_mutex};
        guest_saw.push_back(what);
    }
    std::vector<std::string> seen_by_guest()
    {
        // The list is copied under the lock, so the caller can go through it while more is noted.
        std::lock_guard lock{guest_mutex};
        return guest_saw;
    }

    Gate gate;
    std::mutex guest_mutex;
    // The broadcasts and the shutdown of "held", in the order they came.
    std::vector<std::string> guest_saw;
    std::shared_ptr<NiceMock<kt::MockSnapshot>> snapshot =
        std::make_shared<NiceMock<kt::MockSnapshot>>();
    bool started_after_slow_step{false};
    // Begins as unknown, which no operation in the table leaves, so a start that never ran cannot
    // pass for one that saw the right state.
    State state_seen_by_start{State::unknown};
    std::list<kt::HandlerCall<kv::StopRequest, kv::StopReply>> stops;
    kt::HandlerCall<kv::SuspendRequest, kv::SuspendReply> suspend_call;
    kt::HandlerCall<kv::RestartRequest, kv::RestartReply> restart_call;
    kt::HandlerCall<kv::SnapshotRequest, kv::SnapshotReply> snapshot_call;
    kt::HandlerCall<kv::RestoreRequest, kv::RestoreReply> restore_call;
    kt::HandlerCall<kv::DeleteRequest, kv::DeleteReply> purge_call;
    kt::HandlerCall<kv::StartRequest, kv::StartReply> first_start;
    kt::HandlerCall<kv::CloneRequest, kv::CloneReply> clone_call;
    kt::HandlerCall<kv::UmountRequest, kv::UmountReply> umount_call;
    kt::HandlerCall<kv::SetRequest, kv::SetReply> set_call;
    kt::HandlerCall<kv::FindRequest, kv::FindReply> find_call;
    std::shared_ptr<NiceMock<kt::MockMountHandler>> mount;
};

// Holds the first operation at the gate, asks the daemon for other things meanwhile, then opens
// the gate and checks in which order the operations on "held" took effect.
TEST_P(TurnsTest, slowOperationLeavesOtherClientsAnsweredAndTheNextOperationWaitsItsTurn)
{
    const auto& operation = GetParam();
    // "other" is running so that stopping it later is real work.
    start_with({{"held", operation.initial}, {"other", State::running}});
    // A countdown shows as such until the instance is down.
    const std::string recorded_before =
        std::string{operation.name} == "delayed-stop" ? "DELAYED_SHUTDOWN" : listed_state("held");

    // The expected listing was settled just before this line, because afterwards it could no
    // longer be told from an effect of the operation.
    const auto first_done = begin(operation);
    ASSERT_TRUE(kt::spin_until([this] { return gate.reached(); }, 30s))
        << "the slow step never began";

    // Meanwhile: version, list and info are answered, and show the instance as last recorded.
    kt::HandlerCall<kv::VersionRequest, kv::VersionReply> version;
    daemon->version(&version.request, &version.stream, &version.context);
    EXPECT_TRUE(version.status().ok());
    EXPECT_EQ(listed_state("held"), recorded_before);
    kt::HandlerCall<kv::InfoRequest, kv::InfoReply> info;
    info.request.add_instance_snapshot_pairs()->set_instance_name("held");
    info.request.set_no_runtime_information(true);
    daemon->info(&info.request, &info.stream, &info.context);
    EXPECT_TRUE(info.status().ok()) << info.status().error_message();

    // An operation on another instance goes ahead.
    auto& other_stop = stops.emplace_back();
    name_instance(other_stop.request, "other");
    // The status is awaited with the gate still shut: a daemon that made all instances share one
    // turn would not get past this stop.
    other_stop.request.set_force_stop(true);
    daemon->stop(&other_stop.request, &other_stop.stream, &other_stop.context);
    EXPECT_TRUE(other_stop.status().ok()) << other_stop.status().error_message();

    // Checked after the other answers, so they cannot have come merely because the first operation
    // had already ended.
    EXPECT_FALSE(first_done());
    if (!operation.holds_turn)
    {
        // Waiting for the client or the indexes holds no instance: the operation ends as asked.
        gate.open();
        const auto first = status_of_first();
        EXPECT_TRUE(first.ok()) << first.error_message();
        if (kind() == "set")
        {
            EXPECT_THAT(daemon->instance_specs.at("held").extra_interfaces,
                        ElementsAre(Field(&kv::NetworkInterface::id, "eth1")));
        }
        // The fixture's own members, the gate among them, are destroyed before the base class ends
        // the daemon. No turn may still be under way when the test returns.
        EXPECT_TRUE(kt::spin_until([this] { return daemon->instance_turns.idle(); }));
        return;
    }

    // One on the same instance waits for its turn.
    kt::HandlerCall<kv::StartRequest, kv::StartReply> start;
    name_instance(start.request, "held");
    daemon->start(&start.request, &start.stream, &start.context);
    // Looking right after the call would prove little. Turning the event loop for a while gives a
    // start that does not wait its turn the time to finish and be caught.
    kt::spin_for(100ms);
    EXPECT_FALSE(start.done());
    EXPECT_FALSE(first_done());

    gate.open();
    // Fetched before the start's status, so a failure of the first operation is reported ahead of
    // what follows from it.
    const auto first = status_of_first();
    EXPECT_TRUE(first.ok()) << first.error_message();
    const auto started = start.status();
    if (operation.removes)
    {
        // The start came after the purge, and found nothing to start.
        EXPECT_FALSE(started.ok());
        EXPECT_EQ(listed_state("held"), "missing");
        // Gone from the file as well as from the listing, so a daemon started from this database
        // would not bring the instance back.
        EXPECT_FALSE(database_mentions("held"));
        EXPECT_TRUE(kt::spin_until([this] { return daemon->instance_turns.idle(); }));
        return;
    }
    EXPECT_TRUE(started.ok()) << started.error_message();
    EXPECT_EQ(instance("held").state(), State::running);
    // What the guest was told came before it went down.
    const auto guest = seen_by_guest();
    const auto shutdown = std::find(guest.begin(), guest.end(), "<shutdown>");
    if (std::string{operation.name} == "delayed-stop")
    {
        ASSERT_NE(shutdown, guest.end());
        // The delay of 50 ms is told as 0 minutes. The guest sees that broadcast, then the final
        // one, then "<shutdown>", so the range up to the shutdown holds exactly these two texts,
        // in this order.
        EXPECT_THAT(std::vector<std::string>(guest.begin(), shutdown),
                    ElementsAre(HasSubstr("in 0 minutes"),
                                "wall The system is going down for poweroff now"));
    }
    if (kind() == "umount")
    {
        // An unmount has to show in three places: the handler has stopped, the daemon no longer
        // lists it, and the saved record has no mounts.
        EXPECT_FALSE(mount->is_active());
        EXPECT_FALSE(daemon->mount_handlers.at("held").contains("/data"));
        EXPECT_FALSE(persisted("held").at("mounts").as_array().size());
    }
    if (kind() == "clone")
    {
        EXPECT_TRUE(database_mentions("held-clone1"));
    }
    // The start began from what the first operation left.
    if (operation.after != State::running)
    {
        // Left out for operations that end in running, such as restart: a start may then find
        // nothing to do, and values that the mock's start records would prove nothing.
        EXPECT_TRUE(started_after_slow_step) << "the start overtook the " << operation.name;
        EXPECT_EQ(state_seen_by_start, operation.after);
    }
    EXPECT_TRUE(kt::spin_until([this] { return daemon->instance_turns.idle(); }));
}

INSTANTIATE_TEST_SUITE_P(Interleavings, TurnsTest, ValuesIn(slow_operations),
                         [](const auto& info)
                         {
                             std::string name = info.param.name;
                             // GoogleTest allows no hyphens in test names, so "force-stop" becomes
                             // "forcestop".
                             std::erase(name, '-');
                             return name;
                         });

// The queue on its own: who goes when.
TEST(InstanceTurns, turnsGoInArrivalOrderPerInstanceAndAllAtOnceOverSeveral)
{
    struct Case
    {
        // One list of instance names for each arrival, in order; the position in this list is the
        // number that the callback records.
        std::vector<std::vector<std::string>> arrivals;
        // Which arrivals go at once, before anything is released.
        std::vector<bool> go_at_once;
    };
    // In the third case the last arrival wants only "c", which nobody holds yet, but an earlier
    // waiter has asked for it, so it waits as well. The empty list in the fifth case stands for
    // all instances: it waits for "a" and holds back "b". In the last case a name given twice does
    // not make an arrival wait for itself.
    const Case cases[] = {
        {{{"a"}, {"b"}}, {true, true}},
        {{{"a"}, {"a"}}, {true, false}},
        {{{"a", "b"}, {"b", "c"}, {"c"}}, {true, false, false}},
        {{{"a"}, {"b", "a"}, {"b"}}, {true, false, false}},
        {{{"a"}, {}, {"b"}}, {true, false, false}},
        {{{"a", "a"}, {"b"}}, {true, true}},
    };
    for (const auto& c : cases)
    {
        kv::InstanceTurns turns;
        std::vector<int> went;
        std::vector<kv::InstanceTurns::TurnPtr> queued;
        // enqueue runs the callback before it returns when the turn is free, so "went" already
        // holds the arrivals that did not have to wait when this loop ends.
        for (std::size_t index = 0; index < c.arrivals.size(); ++index)
            queued.push_back(turns.enqueue(c.arrivals[index], [&went, index](const auto&)
                                           { went.push_back(static_cast<int>(index)); }));
        std::vector<bool> at_once(c.arrivals.size(), false);
        // For the third case "went" is {0} at this point, which gives {true, false, false}.
        for (const auto index : went)
            at_once[index] = true;
        EXPECT_EQ(at_once, c.go_at_once);

        // Releasing in arrival order lets every one go, each once, in arrival order overall.
        for (const auto& turn : queued)
            turns.release(turn);
        std::vector<int> expected(c.arrivals.size());
        std::iota(expected.begin(), expected.end(), 0);
        // Sorting leaves the question of who went at all: an arrival that was skipped makes the
        // list too short, and one that went twice makes it too long.
        std::vector<int> sorted = went;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected);
        EXPECT_TRUE(turns.idle());
    }
}

TEST(InstanceTurns, aStepMayReleaseItsTurnAndAWaiterThatGivesUpLetsOthersGo)
{
    kv::InstanceTurns turns;
    std::vector<std::string> order;
    const auto first = turns.enqueue({"a"}, [&](const auto&) { order.push_back("first"); });
    const auto second = turns.enqueue({"a"}, [&](const auto&) { order.push_back("second"); });
    // This callback runs inside the release of another turn and releases its own from there, so
    // the queue has to bear being called again from a step.
    turns.enqueue({"a"},
                  [&](const kv::InstanceTurns::TurnPtr& turn)
                  {
                      order.push_back("third");
                      turns.release(turn);
                  });
    // The second turn is still waiting here. Withdrawing it must neither run its step nor let the
    // third go, because the first still holds "a".
    turns.release(second); // gives up before its turn
    EXPECT_TRUE(turns.held("a"));
    turns.release(first);
    // Releasing the first skips the withdrawn turn and runs the third, which gives "a" back at
    // once; so nothing is held any more.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
    EXPECT_FALSE(turns.held("a"));
    EXPECT_TRUE(turns.idle());
    // Releasing a turn that has already been released changes nothing.
    turns.release(first);
    EXPECT_TRUE(turns.idle());
}
} // namespace

namespace
{
// Gives the daemon the server identity of the test's certificates, which goes with the client
// credentials that the test takes from the same object.
class IdentityProvider : public kv::CertProvider
{
public:
    explicit IdentityProvider(kt::TlsIdentity identity) : identity{std::move(identity)} {}
    std::string certificate_pem() const override { return identity.certificate_pem; }
    std::string private_key_pem() const override { return identity.private_key_pem; }

private:
    kt::TlsIdentity identity;
};

// One streamed call as a client makes it: the request, then every reply to the end.
template <typename Reply, typename Request, typename Method>
grpc::Status call(kv::Rpc::Stub& stub, Method method, const Request& request)
{
    grpc::ClientContext context;
    // With a deadline, a daemon that no longer answers shows up as an error status instead of a
    // thread that blocks for ever.
    context.set_deadline(kt::RpcTestServer::deadline(60s));
    auto stream = (stub.*method)(&context);
    stream->Write(request);
    stream->WritesDone();
    Reply reply;
    // The replies are read until the stream ends because Finish gives the final status and must
    // come after the last of them. Their content is not looked at.
    while (stream->Read(&reply))
    {
    }
    return stream->Finish();
}

// The daemon over gRPC: a client whose call streams every log line takes none of them, while the
// daemon logs far more than the stream holds.
struct SilentClientTest : kt::HandlerTest
{
    SilentClientTest()
    {
        // Has to happen before start_with, since start_daemon moves the provider into the
        // configuration. A server address that is not empty likewise replaces the default unix
        // socket.
        owned_cert_provider = std::make_unique<IdentityProvider>(certs.server_identity());
        server_address = certs.address();
        extra_setup = [this](kt::MockVirtualMachine& vm)
        {
            if (vm.name != "held")
                return;
            ON_CALL(vm, shutdown)
                .WillByDefault(
                    [this, &vm](kv::VirtualMachine::ShutdownPolicy)
                    {
                        // Holds the stop of "held", so its call and stream stay open for as long
                        // as the test needs a client that reads nothing.
                        gate.pass();
                        vm.change_state(State::stopped);
                    });
        };
    }

    kt::RpcTestServer certs{kt::RpcTestServer::Options{}};
    Gate gate;
};

TEST_F(SilentClientTest, aClientThatTakesNoneOfItsLogLinesHoldsUpNobody)
{
    start_with({{"held", State::running}, {"other", State::running}});

    // A small window: the stream holds little before the daemon's writes would have to wait.
    grpc::ChannelArguments arguments;
    // The server's certificate is checked against this name, whatever address the channel connects
    // to.
    arguments.SetSslTargetNameOverride("localhost");
    // Without the probe gRPC does not enlarge the window to suit the bandwidth it measures, so the
    // small size set next stays in force.
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
    const auto silent_stub = kv::Rpc::NewStub(
        grpc::CreateCustomChannel(certs.address(), certs.client_credentials(), arguments));
    grpc::ClientContext silent_context;
    const auto silent = silent_stub->stop(&silent_context);
    kv::StopRequest stop;
    stop.set_verbosity_level(4);
    name_instance(stop, "held");
    // The request is written, but nothing ever reads from this stream, so the daemon's log lines
    // for the call pile up.
    ASSERT_TRUE(silent->Write(stop));
    ASSERT_TRUE(kt::spin_until([this] { return gate.reached(); }, 30s)) << "the stop never began";

    // Logging waits for no client.
    auto flood = std::async(std::launch::async,
                            []
                            {
                                // 20000 lines of more than 200 characters come to over 4 MB,
                                // against a window of 16 KiB, so nearly all of it has nowhere to
                                // go.
                                for (int i = 0; i < 20000; ++i)
                                    kv::logging::log_info("flood", "line {} that nobody takes: {}",
                                                          i, std::string(200, 'x'));
                            });
    // The flood has a thread of its own and is polled here, because the test's thread must keep
    // the daemon's event loop turning.
    ASSERT_TRUE(
        kt::spin_until([&flood] { return flood.wait_for(0s) == std::future_status::ready; }, 60s))
        << "a log call waited for the client";

    // Meanwhile the daemon answers: version, list and a stop of another instance.
    auto others =
        std::async(std::launch::async,
                   [this]
                   {
                       // These calls block until they are answered, so they too run away from the
                       // thread that turns the event loop.
                       const auto stub = certs.stub();
                       kv::VersionRequest version;
                       version.set_verbosity_level(4);
                       kv::ListRequest list;
                       kv::StopRequest stop_other;
                       name_instance(stop_other, "other");
                       stop_other.set_force_stop(true);
                       // The elements of a braced list are evaluated from left to right, so the
                       // three calls are made one after another.
                       return std::vector<grpc::Status>{
                           call<kv::VersionReply>(*stub, &kv::Rpc::Stub::version, version),
                           call<kv::ListReply>(*stub, &kv::Rpc::Stub::list, list),
                           call<kv::StopReply>(*stub, &kv::Rpc::Stub::stop, stop_other)};
                   });
    ASSERT_TRUE(
        kt::spin_until([&others] { return others.wait_for(0s) == std::future_status::ready; }, 90s))
        << "the daemon stopped answering";
    for (const auto& status : others.get())
        EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(instance("other").state(), State::stopped);

    // The silent client goes; the stop it asked for ends all the same.
    silent_context.TryCancel();
    // Opened after the cancellation, so the rest of the stop runs for a client that is no longer
    // there.
    gate.open();
    EXPECT_TRUE(kt::spin_until([this] { return instance("held").state() == State::stopped; }));
    // The shutdown step uses the gate, which is destroyed before the daemon is, so the turn must
    // have ended before the test returns.
    EXPECT_TRUE(kt::spin_until([this] { return daemon->instance_turns.idle(); }));
    // The daemon's own log says what the client missed.
    EXPECT_TRUE(kt::spin_until(
        [this]
        {
            // Looked for repeatedly because the warning may come after the stop itself has ended.
            return log->contains(kv::logging::Level::warning, "rpc",
                                 "log lines of a call of StopRequest were dropped");
        }));
}
} // namespace
