/*
 * Checks the requests that ask the daemon for information: info, list, ssh_info, networks,
 * version, daemon_info, find and wait_ready. A test starts the daemon with a set of instances,
 * then scripts the mocked instances, vault or factory, sends a request through a HandlerCall and
 * looks at its status and replies. Image hosts are the exception to that order: they are handed
 * over before the daemon starts. Running guests are asked on worker threads, so the tests about
 * waiting hold a guest's answer behind a gate and watch what other calls do meanwhile. When
 * several defaults match a mocked call, the newest one wins, which is how a test overrides what
 * the fixture or a helper has set.
 */
#include "handler_test_fixture.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_vm_image_host.h"

#include <kestrovia/network/download_exception.h>
#include <kestrovia/rpc/runtime_info.h>
#include <kestrovia/version.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <list>
#include <thread>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;
using Status = kv::InstanceStatus;

namespace
{
// What a guest answers to the runtime-information command.
constexpr auto guest_figures = "loadavg: 0.10 0.20 0.30\n"
                               "mem_usage: 104857600\n"
                               "mem_total: 1073741824\n"
                               "disk_usage: 2147483648\n"
                               "disk_total: 5368709120\n"
                               "cpus: 2\n"
                               "cpu_times: cpu 1 2 3\n"
                               "uptime: up 5 minutes\n"
                               "current_release: Orlena 24.04 LTS\n";

// Wraps the common requests in helpers and keeps alive whatever the scripted mocks or returned
// references point to: the SSH calls, the snapshots and an empty mount table. The helpers that
// script an instance need the daemon started first, as the tests do with start_with.
struct QueriesTest : kt::HandlerTest
{
    // Every instance gets image details from the vault without a test having to set them up. A
    // test that needs other details sets a newer default.
    QueriesTest()
    {
        ON_CALL(vault(), fetch_image)
            .WillByDefault(
                [](const kv::Query& query, auto&, auto&, auto&, auto&)
                {
                    kv::VMImage image;
                    image.id = "0123456789abcdef0123";
                    image.os = "Orlena";
                    // The query's name is put into the release, so "24.04 LTS (up)" in a reply
                    // proves that the image was looked up for that instance and not for another.
                    image.original_release = "24.04 LTS (" + query.name + ")";
                    return image;
                });
    }

    // Each text is an instance name, or an instance and a snapshot joined by a dot; an empty list
    // asks for all instances. The status goes out through the parameter, so a test can also check
    // a refused call.
    kv::InfoReply info(const std::vector<std::string>& pairs, grpc::Status& status,
                       const std::function<void(kv::InfoRequest&)>& options = {})
    {
        kt::HandlerCall<kv::InfoRequest, kv::InfoReply> call;
        for (const auto& text : pairs)
        {
            auto& pair = *call.request.add_instance_snapshot_pairs();
            // For "vm.second" the dot is at 2, giving "vm" and "second". Without a dot, find
            // returns npos, substr(0, npos) is the whole text, and the snapshot name stays unset
            // instead of being set to an empty string.
            const auto dot = text.find('.');
            pair.set_instance_name(text.substr(0, dot));
            if (dot != std::string::npos)
                pair.set_snapshot_name(text.substr(dot + 1));
        }
        // The default is an empty function, and calling that would throw. It runs after the pairs
        // are added, so it can change anything in the request.
        if (options)
            options(call.request);
        daemon->info(&call.request, &call.stream, &call.context);
        // Taken before the replies, so that those are the replies of a completed call.
        status = call.status();
        const auto replies = call.replies();
        // A refused call may write no reply, and back() on an empty list is undefined, so an empty
        // reply stands in. A test that must tell the two apart uses a HandlerCall directly.
        return replies.empty() ? kv::InfoReply{} : replies.back();
    }

    // Meant for calls that succeed: a failed status counts as a test failure, and taking the last
    // reply needs at least one to be there.
    kv::ListReply list(bool ipv4, bool snapshots = false)
    {
        kt::HandlerCall<kv::ListRequest, kv::ListReply> call;
        call.request.set_request_ipv4(ipv4);
        call.request.set_snapshots(snapshots);
        daemon->list(&call.request, &call.stream, &call.context);
        EXPECT_TRUE(call.status().ok()) << call.status().error_message();
        return call.replies().back();
    }

    // Returns the whole call, because the tests look at the status, the number of replies and
    // their content. The reference stays valid for the rest of the test.
    kt::HandlerCall<kv::SSHInfoRequest, kv::SSHInfoReply>&
    ssh_info(const std::vector<std::string>& names)
    {
        // Adding to a std::list leaves references to its other elements valid, so a test can keep
        // one call while it makes the next. A vector would move its elements as it grows.
        auto& call = ssh_calls.emplace_back();
        for (const auto& name : names)
            call.request.add_instance_name(name);
        daemon->ssh_info(&call.request, &call.stream, &call.context);
        return call;
    }

    // An instance that answers over SSH with these addresses and figures.
    void reachable(kt::MockVirtualMachine& vm, const std::string& management,
                   const std::vector<std::string>& others = {})
    {
        ON_CALL(vm, management_ipv4).WillByDefault(Return(kv::IPAddress{management}));
        // The management address comes first, followed by the others as given. A repeated address
        // is kept, which the list test uses to see it reported once.
        std::vector<kv::IPAddress> all{kv::IPAddress{management}};
        for (const auto& other : others)
            all.emplace_back(other);
        ON_CALL(vm, get_all_ipv4).WillByDefault(Return(all));
        // Both forms of the command are scripted, so a test gets the figures whichever of the two
        // the daemon sends.
        ON_CALL(vm, ssh_exec(kv::runtime_info_command(false), true))
            .WillByDefault(Return(guest_figures));
        ON_CALL(vm, ssh_exec(kv::runtime_info_command(true), true))
            .WillByDefault(Return(guest_figures));
    }

    // Adds a snapshot to an instance both ways the daemon can find it: by name and in the view of
    // all snapshots. Calling it again for the same instance extends the view in call order.
    std::shared_ptr<kt::MockSnapshot> snapshot(const std::string& instance_name,
                                               const std::string& name)
    {
        auto snapshot = std::make_shared<NiceMock<kt::MockSnapshot>>();
        ON_CALL(*snapshot, get_name).WillByDefault(Return(name));
        ON_CALL(*snapshot, get_parents_name).WillByDefault(Return(""));
        ON_CALL(*snapshot, get_comment).WillByDefault(Return("before the upgrade"));
        // The time has a millisecond part to test the conversion: 1700000000123 ms must arrive as
        // 1700000000 seconds and 123000000 nanoseconds.
        ON_CALL(*snapshot, get_creation_timestamp)
            .WillByDefault(Return(QDateTime::fromMSecsSinceEpoch(1700000000123)));
        ON_CALL(*snapshot, get_state).WillByDefault(Return(State::stopped));
        ON_CALL(*snapshot, get_mem_size).WillByDefault(Return(kv::MemorySize{"1G"}));
        ON_CALL(*snapshot, get_disk_space).WillByDefault(Return(kv::MemorySize{"5G"}));
        ON_CALL(*snapshot, get_num_cores).WillByDefault(Return(2));
        // The getter returns a reference, so it needs an object that outlives the call; the
        // fixture's empty table serves all snapshots.
        ON_CALL(*snapshot, get_mounts).WillByDefault(ReturnRef(no_mounts));
        // get_snapshot is overloaded, and the typed matcher selects the version that takes a name.
        ON_CALL(instance(instance_name), get_snapshot(Matcher<const std::string&>(name)))
            .WillByDefault(Return(snapshot));
        // Goes before the view is set up. Growing the vector can move its elements and invalidate
        // iterators, so the view is built anew from the current begin and end after each addition.
        snapshots[instance_name].push_back(snapshot);
        ON_CALL(instance(instance_name), view_snapshots)
            .WillByDefault(Return(kv::VirtualMachine::SnapshotVista{
                snapshots[instance_name].begin(), snapshots[instance_name].end()}));
        return snapshot;
    }

    // Finds the item of the instance itself and passes over items without instance info, such as
    // those of snapshots. The result refers into the reply, so the caller must keep the reply in a
    // variable. A missing item throws, which fails the test with the name in the message.
    static const kv::DetailedInfoItem& item_of(const kv::InfoReply& reply, const std::string& name)
    {
        for (const auto& item : reply.details())
            if (item.name() == name && item.has_instance_info())
                return item;
        throw std::runtime_error{"no item for " + name};
    }

    // Owns the calls whose references ssh_info hands out.
    std::list<kt::HandlerCall<kv::SSHInfoRequest, kv::SSHInfoReply>> ssh_calls;
    // Snapshots by instance name. The views given to the mocked instances are iterators into these
    // vectors.
    std::map<std::string, std::vector<std::shared_ptr<const kv::Snapshot>>> snapshots;
    kt::MockSnapshot::Mounts no_mounts;
};

TEST_F(QueriesTest, infoReportsTheInstanceWithWhatItsGuestMeasures)
{
    // The third value marks an instance as deleted, so "gone" must be reported as DELETED although
    // its state is stopped.
    start_with({{"up", State::running}, {"down", State::stopped}, {"gone", State::stopped, true}});
    reachable(instance("up"), "10.1.2.3", {"192.168.5.7"});
    ON_CALL(instance("up"), get_num_snapshots).WillByDefault(Return(3));
    // A backend without snapshots throws here. The reply must then leave the count out rather than
    // give 0 or fail the call, as has_num_snapshots checks below.
    ON_CALL(instance("down"), get_num_snapshots)
        .WillByDefault(Throw(kv::NotImplementedOnThisBackendException{"snapshots"}));
    daemon->instance_specs["up"].num_cores = 2;

    grpc::Status status;
    // No names means every instance, the deleted one included, hence three items.
    const auto reply = info({}, status);

    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.has_update_info());
    ASSERT_EQ(reply.details_size(), 3);
    const auto& up = item_of(reply, "up");
    EXPECT_EQ(up.instance_status().status(), Status::RUNNING);
    EXPECT_EQ(up.zone().name(), "zone1");
    EXPECT_TRUE(up.zone().available());
    EXPECT_EQ(up.instance_info().image_release(), "24.04 LTS (up)");
    EXPECT_EQ(up.instance_info().os(), "Orlena");
    EXPECT_EQ(up.instance_info().id(), "0123456789abcdef0123");
    EXPECT_EQ(up.instance_info().num_snapshots(), 3);
    // The load is the text after "loadavg: " in the guest's answer, passed on unchanged. The
    // memory and disk figures are likewise the guest's bytes as text.
    EXPECT_EQ(up.instance_info().load(), "0.10 0.20 0.30");
    EXPECT_EQ(up.instance_info().memory_usage(), "104857600");
    EXPECT_EQ(up.memory_total(), "1073741824");
    EXPECT_EQ(up.disk_total(), "5368709120");
    EXPECT_EQ(up.cpu_count(), "2");
    EXPECT_EQ(up.instance_info().current_release(), "Orlena 24.04 LTS");
    EXPECT_THAT(up.instance_info().ipv4(), ElementsAre("10.1.2.3", "192.168.5.7"));
    EXPECT_GT(up.instance_info().creation_timestamp().seconds(), 0);

    const auto& down = item_of(reply, "down");
    EXPECT_EQ(down.instance_status().status(), Status::STOPPED);
    EXPECT_FALSE(down.instance_info().has_num_snapshots());
    // A stopped guest cannot be asked, so its figures stay empty while the rest of the item is
    // filled in.
    EXPECT_TRUE(down.instance_info().load().empty());
    EXPECT_EQ(item_of(reply, "gone").instance_status().status(), Status::DELETED);
}

// A guest that does not answer costs only its own figures: the others are still reported.
TEST_F(QueriesTest, oneUnreachableGuestDoesNotFailTheReport)
{
    start_with({{"mute", State::running}, {"talks", State::running}});
    reachable(instance("talks"), "10.1.2.4");
    reachable(instance("mute"), "10.1.2.5");
    // Replaces the answers that reachable set for "mute". The wildcard covers both forms of the
    // command, so neither still returns figures.
    ON_CALL(instance("mute"), ssh_exec(_, true))
        .WillByDefault(Throw(kv::SSHException{"failed to connect to 10.1.2.5"}));

    grpc::Status status;
    const auto reply = info({"mute", "talks"}, status);

    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(item_of(reply, "talks").instance_info().load(), "0.10 0.20 0.30");
    const auto& mute = item_of(reply, "mute");
    EXPECT_EQ(mute.instance_status().status(), Status::RUNNING);
    EXPECT_TRUE(mute.instance_info().load().empty());
    // The addresses are scripted and would be available, but they are left out along with the
    // figures once the guest's query has failed.
    EXPECT_THAT(mute.instance_info().ipv4(), IsEmpty());
    // The image details come from the vault, so an unreachable guest does not affect them.
    EXPECT_EQ(mute.instance_info().image_release(), "24.04 LTS (mute)");
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "failed to connect to 10.1.2.5"));

    grpc::Status refused;
    // Asks without runtime information, which must succeed as well.
    info({"talks"}, refused, [](auto& r) { r.set_no_runtime_information(true); });
    EXPECT_TRUE(refused.ok());
}

// What a guest does while the test holds it: it answers once the gate opens (or after a while,
// so that a test that fails still ends).
struct GuestGate
{
    // Declared before the future, because members are initialised in order of declaration and the
    // future is taken from this promise.
    std::promise<void> opening;
    std::shared_future<void> opened{opening.get_future().share()};
    // Remembers that the promise was fulfilled, since a second set_value would throw.
    std::atomic<bool> is_open{false};
    // Lets a test wait until a guest is really being asked, and see how often that happened.
    std::atomic<int> entered{0};

    // Counts itself before it waits, so a test sees the guest as entered while the answer is still
    // held. It returns the same way whether the gate opened or the 10 seconds ran out.
    void pass()
    {
        ++entered;
        opened.wait_for(10s);
    }
    // May be called repeatedly: exchange returns the old value, so only the first call fulfils the
    // promise. The destructor relies on this after a test has opened the gate itself.
    void open()
    {
        if (!is_open.exchange(true))
            opening.set_value();
    }
    // Covers a test that returns early from a failed ASSERT, before its own call to open.
    ~GuestGate() { open(); }
};

// A query that waits for a guest holds up no other client's request, whatever the two are.
TEST_F(QueriesTest, aQueryWaitingForAGuestHoldsUpNoOtherRequest)
{
    // "busy" is the guest that will be held, "quick" a running one that answers at once, and
    // "idle" a stopped one that needs no query.
    start_with({{"busy", State::running}, {"idle", State::stopped}, {"quick", State::running}});
    reachable(instance("busy"), "10.1.2.3", {"10.7.7.7"});
    reachable(instance("quick"), "10.1.2.9");

    using Call = std::function<bool()>; // starts the request; its completion says whether it is ok
    const auto version = [this]
    {
        kt::HandlerCall<kv::VersionRequest, kv::VersionReply> call;
        daemon->version(&call.request, &call.stream, &call.context);
        return call.status().ok() && call.replies().size() == 1;
    };
    const auto bare_list = [this] { return list(false).instance_list().instances_size() == 3; };
    // Covers all three instances, including the held one, and must still answer at once because no
    // guest has to be asked for it.
    const auto bare_info = [this]
    {
        grpc::Status status;
        const auto reply = info({}, status, [](auto& r) { r.set_no_runtime_information(true); });
        return status.ok() && reply.details_size() == 3;
    };
    const auto info_of_idle = [this]
    {
        grpc::Status status;
        // The operands of && run from left to right, so the status is filled in by the call before
        // it is read.
        return info({"idle"}, status).details_size() == 1 && status.ok();
    };
    // Another guest is asked while the slow one still is, and its answer is not held back.
    const auto info_of_quick = [this]
    {
        grpc::Status status;
        const auto reply = info({"quick"}, status);
        return status.ok() && item_of(reply, "quick").instance_info().load() == "0.10 0.20 0.30";
    };
    const std::vector<std::pair<std::string, Call>> quick{
        {"version", version},
        {"list --no-ipv4", bare_list},
        {"info --no-runtime", bare_info},
        {"info of a stopped one", info_of_idle},
        {"info of another running one", info_of_quick}};

    // One round holds an info and the other a list, since each could block other requests in its
    // own way.
    for (const bool slow_is_info : {true, false})
    {
        SCOPED_TRACE(slow_is_info ? "a slow info" : "a slow list");
        // Each round has its own gate, because an opened one cannot be closed again. The defaults
        // below are set again in each round for the same reason: they refer to that round's gate.
        GuestGate gate;
        // Makes an action that passes the gate and then returns a fixed answer. The answer is
        // copied into the action, while the gate is shared by reference. The action takes no
        // arguments, so the same helper fits both the command and the address query.
        const auto held = [&gate](auto answer)
        {
            return [&gate, answer]
            {
                gate.pass();
                return answer;
            };
        };
        ON_CALL(instance("busy"), ssh_exec(kv::runtime_info_command(false), true))
            .WillByDefault(held(std::string{guest_figures}));
        ON_CALL(instance("busy"), get_all_ipv4)
            .WillByDefault(held(
                std::vector<kv::IPAddress>{kv::IPAddress{"10.1.2.3"}, kv::IPAddress{"10.7.7.7"}}));

        // Both calls exist in each round but only one is sent, so slow_done asks the one that was
        // started.
        kt::HandlerCall<kv::InfoRequest, kv::InfoReply> slow_info;
        kt::HandlerCall<kv::ListRequest, kv::ListReply> slow_list;
        slow_list.request.set_request_ipv4(true);
        if (slow_is_info)
            daemon->info(&slow_info.request, &slow_info.stream, &slow_info.context);
        else
            daemon->list(&slow_list.request, &slow_list.stream, &slow_list.context);
        const auto slow_done = [&] { return slow_is_info ? slow_info.done() : slow_list.done(); };
        // Without this wait the quick requests could finish before the slow one had reached its
        // guest, and the test would prove nothing.
        ASSERT_TRUE(kt::spin_until([&gate] { return gate.entered > 0; }, 10s));

        // The gate stays shut through the whole loop. A request that had to wait for the busy
        // guest would return only after the gate's time limit, and by then the slow call could be
        // done too, which the second check reports.
        for (const auto& [label, call] : quick)
        {
            EXPECT_TRUE(call()) << label;
            EXPECT_FALSE(slow_done()) << label << " was answered only after the slow query";
        }

        gate.open();
        if (slow_is_info)
        {
            ASSERT_TRUE(slow_info.status().ok());
            // Kept in a variable because item_of returns a reference into it.
            const auto reply = slow_info.replies().back();
            const auto& busy = item_of(reply, "busy");
            EXPECT_EQ(busy.instance_info().load(), "0.10 0.20 0.30");
            EXPECT_THAT(busy.instance_info().ipv4(), ElementsAre("10.1.2.3", "10.7.7.7"));
        }
        else
        {
            ASSERT_TRUE(slow_list.status().ok());
            const auto reply = slow_list.replies().back();
            const auto& instances = reply.instance_list().instances();
            const auto busy =
                std::find_if(instances.begin(), instances.end(),
                             [](const auto& entry) { return entry.name() == "busy"; });
            // Stops the test here if the entry is missing, as the next line would otherwise
            // dereference the end iterator.
            ASSERT_NE(busy, instances.end());
            EXPECT_THAT(busy->ipv4(), ElementsAre("10.1.2.3", "10.7.7.7"));
        }
    }
}

// A guest that does not answer (its emulator frozen) costs the call that asked it its own figures,
// after a short limit; the calls after it are not held up for it at all, until it answers again.
TEST_F(QueriesTest, aSilentGuestHoldsUpOneCallForAShortLimitOnly)
{
    start_with({{"frozen", State::running}, {"quick", State::running}});
    reachable(instance("frozen"), "10.1.2.3");
    reachable(instance("quick"), "10.1.2.9", {"10.7.7.9"});
    GuestGate gate;
    ON_CALL(instance("frozen"), get_all_ipv4)
        .WillByDefault(
            [&gate]
            {
                gate.pass();
                return std::vector<kv::IPAddress>{kv::IPAddress{"10.1.2.3"},
                                                  kv::IPAddress{"10.7.7.7"}};
            });
    // Gives an empty result both for an unknown name and for an instance without addresses.
    const auto addresses = [](const kv::ListReply& reply, const std::string& name)
    {
        std::vector<std::string> found;
        for (const auto& entry : reply.instance_list().instances())
            if (entry.name() == name)
                found.assign(entry.ipv4().begin(), entry.ipv4().end());
        return found;
    };
    // Measures the whole call with the steady clock, which changes of the system time do not
    // affect.
    const auto timed_list = [this](std::chrono::steady_clock::duration& took)
    {
        const auto start = std::chrono::steady_clock::now();
        auto reply = list(true);
        took = std::chrono::steady_clock::now() - start;
        return reply;
    };

    std::chrono::steady_clock::duration took{};
    auto reply = timed_list(took);
    // The bound lies under the gate's 10 seconds, so the list must have returned on the daemon's
    // own limit and not because the gate gave way.
    EXPECT_LT(took, 8s);
    EXPECT_THAT(addresses(reply, "quick"), ElementsAre("10.1.2.9", "10.7.7.9"));
    EXPECT_THAT(addresses(reply, "frozen"), ElementsAre("10.1.2.3"));

    // Still silent: not waited for, though its query is still under way.
    ASSERT_EQ(gate.entered.load(), 1);
    // The count of 1 just checked shows that a single query is under way. Under 8 seconds for the
    // first list and under 1 for this one stay below the gate's 10, so the guest is still silent
    // here.
    reply = timed_list(took);
    EXPECT_LT(took, 1s);
    EXPECT_THAT(addresses(reply, "quick"), ElementsAre("10.1.2.9", "10.7.7.9"));
    EXPECT_THAT(addresses(reply, "frozen"), ElementsAre("10.1.2.3"));

    // Once it answers, calls wait for it again.
    gate.open();
    // Tried repeatedly, because the old query ends some time after the gate opens. Two addresses
    // mean that the full answer has arrived and not just the management address.
    EXPECT_TRUE(kt::spin_until([&] { return addresses(list(true), "frozen").size() == 2; }, 20s));
}

// The guests are asked at the same time: each of these answers only once every other one has
// been asked, which a query of one guest after another would never see.
TEST_F(QueriesTest, infoAndListAskEveryRunningGuestAtOnce)
{
    const std::vector<std::string> names{"one", "two", "three"};
    start_with({{"one", State::running}, {"two", State::running}, {"three", State::running}});
    // Counts the queries of both rounds without a reset: info takes it from 0 to 3, list from 3 to
    // 6.
    std::atomic<int> asked{0};
    // A meeting point for the workers: each query waits until the counter is a multiple of 3. With
    // one guest asked after another the counter would stop at 1, since the first would wait for
    // others that never come. The action is copied into every mock, but all copies share the
    // counter.
    const auto together = [&asked, count = static_cast<int>(names.size())]
    {
        ++asked;
        // On the worker that asks: it waits without turning the event loop.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (asked.load() % count != 0)
        {
            // Ends the wait if the guests are not asked together. The failure leaves the figures
            // empty, so the load check fails instead of the test hanging.
            if (std::chrono::steady_clock::now() > deadline)
                throw kv::SSHException{"the other guests were not asked meanwhile"};
            std::this_thread::sleep_for(1ms);
        }
    };
    for (const auto& name : names)
    {
        reachable(instance(name), "10.1.2.3");
        ON_CALL(instance(name), ssh_exec(kv::runtime_info_command(false), true))
            .WillByDefault(
                [together](const std::string&, bool)
                {
                    together();
                    return std::string{guest_figures};
                });
    }

    grpc::Status status;
    const auto reply = info({}, status);
    ASSERT_TRUE(status.ok()) << status.error_message();
    for (const auto& name : names)
        EXPECT_EQ(item_of(reply, name).instance_info().load(), "0.10 0.20 0.30") << name;

    // Set only after the info call is over. Info reads the addresses too, and its queries would
    // otherwise count in the first round.
    for (const auto& name : names)
        ON_CALL(instance(name), get_all_ipv4)
            .WillByDefault(
                [together]
                {
                    together();
                    return std::vector<kv::IPAddress>{kv::IPAddress{"10.1.2.3"}};
                });
    // Held by name: a loop over a member of the temporary reply would read it after its end.
    const auto listed = list(true);
    for (const auto& entry : listed.instance_list().instances())
        EXPECT_THAT(entry.ipv4(), ElementsAre("10.1.2.3")) << entry.name();
}

// Clients that ask while a guest is being asked share its answer: the guest is asked once.
TEST_F(QueriesTest, concurrentInfoCallsShareOneQueryOfEachGuest)
{
    start_with({{"vm", State::running}});
    reachable(instance("vm"), "10.1.2.3");
    GuestGate gate;
    // WillOnce allows exactly one query, so a second one for any of the five calls fails the test.
    EXPECT_CALL(instance("vm"), ssh_exec(kv::runtime_info_command(false), true))
        .WillOnce(
            [&gate](const std::string&, bool)
            {
                gate.pass();
                return std::string{guest_figures};
            });

    // The calls are built in place and never moved, so the pointers given to the daemon stay valid
    // until all of them have completed.
    std::list<kt::HandlerCall<kv::InfoRequest, kv::InfoReply>> calls(5);
    for (auto& call : calls)
        daemon->info(&call.request, &call.stream, &call.context);
    // All five calls have been sent by now and the guest is held, so they overlap for certain when
    // the gate opens.
    ASSERT_TRUE(kt::spin_until([&gate] { return gate.entered > 0; }, 10s));
    gate.open();
    for (auto& call : calls)
    {
        ASSERT_TRUE(call.status().ok());
        const auto reply = call.replies().back();
        EXPECT_EQ(item_of(reply, "vm").instance_info().load(), "0.10 0.20 0.30");
    }
}

// A call that comes after a guest's query ended asks the guest again, however soon it comes: an
// answer is never older than its call.
TEST_F(QueriesTest, callsAfterAQueryEndedEachAskTheGuest)
{
    start_with({{"vm", State::running}});
    reachable(instance("vm"), "10.1.2.3");
    const auto figures = [](const std::string& load)
    {
        std::string text = guest_figures;
        // The text replaced, "0.10 0.20 0.30", is 14 characters long, and so are the loads put in
        // its place. The other figures stay as they are.
        return text.replace(text.find("0.10 0.20 0.30"), 14, load);
    };
    // Three different answers in a fixed order. A remembered answer would show an earlier load,
    // and both a missing and an extra query fail the expectation.
    EXPECT_CALL(instance("vm"), ssh_exec(kv::runtime_info_command(false), true))
        .WillOnce(Return(figures("1.00 1.00 1.00")))
        .WillOnce(Return(figures("2.00 2.00 2.00")))
        .WillOnce(Return(figures("3.00 3.00 3.00")));
    for (const auto* load : {"1.00 1.00 1.00", "2.00 2.00 2.00", "3.00 3.00 3.00"})
    {
        grpc::Status status;
        const auto reply = info({"vm"}, status);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(item_of(reply, "vm").instance_info().load(), load);
    }

    // Starts at 0 after the info calls, which used the addresses set by reachable, so only the
    // lists below are counted.
    int asked = 0;
    ON_CALL(instance("vm"), get_all_ipv4)
        .WillByDefault(
            [&asked]
            {
                ++asked;
                return std::vector<kv::IPAddress>{kv::IPAddress{"10.1.2.3"},
                                                  kv::IPAddress{"10.9.0." + std::to_string(asked)}};
            });
    for (const auto* second : {"10.9.0.1", "10.9.0.2"})
    {
        const auto listed = list(true);
        ASSERT_EQ(listed.instance_list().instances_size(), 1);
        EXPECT_THAT(listed.instance_list().instances(0).ipv4(), ElementsAre("10.1.2.3", second));
    }
    EXPECT_EQ(asked, 2);
}

// A daemon that ends while a call waits for a guest lets the guest answer and completes the call
// first: no worker outlives the tables or the instance it asks.
TEST_F(QueriesTest, aDaemonThatEndsWhileACallWaitsForAGuestCompletesItFirst)
{
    start_with({{"vm", State::running}});
    reachable(instance("vm"), "10.1.2.3");
    GuestGate gate;
    ON_CALL(instance("vm"), ssh_exec(kv::runtime_info_command(false), true))
        .WillByDefault(
            [&gate](const std::string&, bool)
            {
                gate.pass();
                return std::string{guest_figures};
            });

    kt::HandlerCall<kv::InfoRequest, kv::InfoReply> call;
    daemon->info(&call.request, &call.stream, &call.context);
    // Makes sure that the worker is inside the guest's query when the daemon is destroyed. It also
    // comes before the thread is created, so a failure here does not leave an unjoined thread.
    ASSERT_TRUE(kt::spin_until([&gate] { return gate.entered > 0; }, 10s));
    // The gate has to be opened from another thread, because this one is inside the daemon's
    // destructor meanwhile. The 200 ms give the destructor time to begin while the guest is still
    // silent.
    std::thread answer_later{[&gate]
                             {
                                 std::this_thread::sleep_for(200ms);
                                 gate.open();
                             }};
    daemon.reset();
    // A thread that is still joinable when destroyed ends the program, and this one also uses the
    // local gate.
    answer_later.join();

    // Asks whether the call is already done instead of waiting for it: it must have completed by
    // the time the daemon was gone.
    ASSERT_TRUE(call.done());
    EXPECT_TRUE(call.context.status()->ok());
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_EQ(item_of(call.replies().back(), "vm").instance_info().load(), "0.10 0.20 0.30");
}

TEST_F(QueriesTest, infoOfSnapshots)
{
    start_with({{"vm", State::stopped}});
    snapshot("vm", "first");
    snapshot("vm", "second");
    // The matcher for one name leaves the lookups set up for "first" and "second" as they are.
    ON_CALL(instance("vm"), get_snapshot(Matcher<const std::string&>("nope")))
        .WillByDefault(Throw(kv::NoSuchSnapshotException{"vm", "nope"}));
    ON_CALL(instance("vm"), get_childrens_names)
        .WillByDefault(Return(std::vector<std::string>{"child"}));

    // Reduces a reply to its order of items: a snapshot gives its name, and an instance the word
    // "instance".
    const auto kinds = [](const kv::InfoReply& reply)
    {
        std::vector<std::string> result;
        for (const auto& item : reply.details())
            result.push_back(item.has_snapshot_info()
                                 ? item.snapshot_info().fundamentals().snapshot_name()
                                 : "instance");
        return result;
    };

    grpc::Status status;
    // Asks for the instance and one of its snapshots. The snapshot's item comes first although it
    // was asked for second, and "first" is absent because it was not named.
    auto reply = info({"vm", "vm.second"}, status);
    EXPECT_TRUE(status.ok());
    EXPECT_THAT(kinds(reply), ElementsAre("second", "instance"));
    const auto& item = reply.details(0);
    // The snapshot's sizes are written for people to read, 1G as "1.0GiB", unlike the plain byte
    // counts of a running instance.
    EXPECT_EQ(item.memory_total(), "1.0GiB");
    EXPECT_EQ(item.disk_total(), "5.0GiB");
    EXPECT_EQ(item.cpu_count(), "2");
    EXPECT_EQ(item.instance_status().status(), Status::STOPPED);
    EXPECT_THAT(item.snapshot_info().children(), ElementsAre("child"));
    EXPECT_EQ(item.snapshot_info().fundamentals().comment(), "before the upgrade");
    EXPECT_EQ(item.snapshot_info().fundamentals().creation_timestamp().seconds(), 1700000000);
    EXPECT_EQ(item.snapshot_info().fundamentals().creation_timestamp().nanos(), 123000000);

    const auto snapshots_only = [](auto& r) { r.set_snapshots(true); };
    reply = info({"vm.first"}, status, snapshots_only);
    EXPECT_THAT(kinds(reply), ElementsAre("first"));
    EXPECT_TRUE(reply.snapshots());
    // With only snapshots wanted, the bare "vm" stands for all of its snapshots. "vm.first" is
    // among them already and is not listed twice.
    reply = info({"vm", "vm.first"}, status, snapshots_only);
    EXPECT_THAT(kinds(reply), ElementsAre("first", "second"));

    // A single unknown snapshot fails the whole call, although the instance asked for beside it
    // exists.
    reply = info({"vm", "vm.nope"}, status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "The following errors occurred:\nNo such snapshot: vm.nope");
}

TEST_F(QueriesTest, infoOfAnUnknownInstanceWritesNothing)
{
    start_with({{"vm", State::stopped}});
    // The call is made directly, because the info helper returns an empty reply in place of none,
    // and the point here is that nothing was written.
    kt::HandlerCall<kv::InfoRequest, kv::InfoReply> call;
    call.request.add_instance_snapshot_pairs()->set_instance_name("ghost");
    daemon->info(&call.request, &call.stream, &call.context);
    EXPECT_EQ(call.status().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(call.status().error_message(),
              "The following errors occurred:\ninstance \"ghost\" does not exist");
    EXPECT_THAT(call.replies(), IsEmpty());
}

TEST_F(QueriesTest, mountsAreShownOnlyWhenMountsAreAllowed)
{
    start_with({{"vm", State::stopped}});
    const auto source = storage.path().string();
    // Put straight into the specs, since only the reporting is tested. The first group of mappings
    // is the gids and the second the uids, as the checks below show: two uid entries, and 1001 for
    // the first gid.
    daemon->instance_specs["vm"].mounts.emplace(
        "/home/orlena/src",
        kv::VMMount{
            source, {{1000, 1001}}, {{1000, 1000}, {0, 2}}, kv::VMMount::MountType::Classic});

    grpc::Status status;
    auto reply = info({"vm"}, status);
    const auto& shown = item_of(reply, "vm").mount_info();
    // The length is that of the longest source path, not of the target path.
    EXPECT_EQ(shown.longest_path_len(), source.size());
    ASSERT_EQ(shown.mount_paths_size(), 1);
    EXPECT_EQ(shown.mount_paths(0).target_path(), "/home/orlena/src");
    EXPECT_EQ(shown.mount_paths(0).mount_maps().uid_mappings_size(), 2);
    EXPECT_EQ(shown.mount_paths(0).mount_maps().gid_mappings(0).instance_id(), 1001);

    ON_CALL(*settings, get(QString{"local.privileged-mounts"})).WillByDefault(Return("false"));
    // Overwrites the reply that "shown" refers into, so "shown" is not used from here on. The
    // mount info is still present but empty, and the recorded mount itself is not touched.
    reply = info({"vm"}, status);
    EXPECT_TRUE(item_of(reply, "vm").has_mount_info());
    EXPECT_EQ(item_of(reply, "vm").mount_info().mount_paths_size(), 0);
    EXPECT_THAT(log->messages(Level::error),
                ElementsAre("Mounts have been disabled on this instance of Kestrovia"));
}

TEST_F(QueriesTest, listGivesOneLinePerInstance)
{
    start_with({{"up", State::running}, {"down", State::stopped}, {"gone", State::stopped, true}});
    reachable(instance("up"), "10.1.2.3", {"10.1.2.3", "172.16.0.9"});
    // The stopped instance has an address to offer, which shows that its empty entry comes from
    // its state and not from a lack of data.
    ON_CALL(instance("down"), management_ipv4).WillByDefault(Return(kv::IPAddress{"10.9.9.9"}));

    const auto reply = list(true);
    ASSERT_TRUE(reply.has_instance_list());
    EXPECT_TRUE(reply.has_update_info());
    // Keyed by name, so the checks do not depend on the order of the entries.
    std::map<std::string, kv::ListVMInstance> by_name;
    for (const auto& entry : reply.instance_list().instances())
        by_name[entry.name()] = entry;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["up"].instance_status().status(), Status::RUNNING);
    EXPECT_THAT(by_name["up"].ipv4(), ElementsAre("10.1.2.3", "172.16.0.9"));
    EXPECT_EQ(by_name["up"].current_release(), "24.04 LTS (up)");
    EXPECT_EQ(by_name["up"].os(), "Orlena");
    EXPECT_EQ(by_name["up"].zone().name(), "zone1");
    EXPECT_THAT(by_name["down"].ipv4(), IsEmpty());
    EXPECT_EQ(by_name["down"].instance_status().status(), Status::STOPPED);
    EXPECT_EQ(by_name["gone"].instance_status().status(), Status::DELETED);

    // The same instances without a request for addresses: none are given, not even for a running
    // one.
    const auto without = list(false);
    EXPECT_THAT(without.instance_list().instances(0).ipv4(), IsEmpty());
}

TEST_F(QueriesTest, listOfNothing)
{
    start_daemon();
    auto reply = list(false);
    // The kind of list is set even when it has no entries, so a client can tell an empty list of
    // instances from an empty list of snapshots.
    EXPECT_TRUE(reply.has_instance_list());
    EXPECT_TRUE(reply.has_update_info());
    EXPECT_EQ(reply.instance_list().instances_size(), 0);
    reply = list(false, true);
    EXPECT_TRUE(reply.has_snapshot_list());
    EXPECT_EQ(reply.snapshot_list().snapshots_size(), 0);
}

TEST_F(QueriesTest, listOfSnapshotsNamesTheirInstances)
{
    start_with({{"vm", State::stopped}});
    snapshot("vm", "first");
    const auto reply = list(false, true);
    ASSERT_EQ(reply.snapshot_list().snapshots_size(), 1);
    // The entry's own name is that of the instance, while the snapshot's name is in the
    // fundamentals.
    EXPECT_EQ(reply.snapshot_list().snapshots(0).name(), "vm");
    EXPECT_EQ(reply.snapshot_list().snapshots(0).fundamentals().snapshot_name(), "first");
}

TEST_F(QueriesTest, aReleaseMissingFromTheRecordIsLookedUpByTheImageId)
{
    auto host = std::make_unique<NiceMock<kt::MockVMImageHost>>();
    // The pointer is kept for scripting the host later, since ownership moves to image_hosts on
    // the next line. That must happen before the daemon is started.
    auto* raw_host = host.get();
    image_hosts.push_back(std::move(host));
    start_with({{"vm", State::stopped}, {"other", State::stopped}});
    // Returns images with an id but no release, which is what makes the daemon turn to the image
    // hosts. The two instances get different ids, one known to the host and one not.
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [](const kv::Query& query, auto&, auto&, auto&, auto&)
            {
                kv::VMImage image;
                image.id = query.name == "vm" ? "known-id" : "unknown-id";
                return image;
            });
    kv::VMImageInfo entry;
    entry.release_title = "24.04 LTS";
    ON_CALL(*raw_host, info_for_full_hash("known-id")).WillByDefault(Return(entry));
    // A failed lookup costs only the release text of that instance: it stays empty, a warning is
    // logged, and the list itself still succeeds.
    ON_CALL(*raw_host, info_for_full_hash("unknown-id"))
        .WillByDefault(Throw(std::runtime_error{"no image with that id"}));

    std::map<std::string, std::string> releases;
    const auto reply = list(false);
    for (const auto& line : reply.instance_list().instances())
        releases[line.name()] = line.current_release();
    EXPECT_EQ(releases["vm"], "24.04 LTS");
    EXPECT_EQ(releases["other"], "");
    EXPECT_TRUE(log->contains(Level::warning, "daemon",
                              "Cannot fetch image information: no image with that id"));
}

TEST_F(QueriesTest, sshInfoGivesWhatAClientNeedsAndNeverLogsIt)
{
    start_with({{"up", State::running}, {"up2", State::running}, {"down", State::stopped}});
    auto& both = ssh_info({"up", "up2"});
    ASSERT_TRUE(both.status().ok()) << both.status().error_message();
    ASSERT_EQ(both.replies().size(), 1u);
    // Kept by name because the map below is a reference into it.
    const auto replies = both.replies();
    const auto& map = replies[0].ssh_info();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("up").port(), 22);
    EXPECT_EQ(map.at("up").username(), "orlena");
    EXPECT_EQ(map.at("up").priv_key_base64(), private_key);
    // Different hosts show that each name got the details of its own instance.
    EXPECT_NE(map.at("up").host(), map.at("up2").host());
    // Searches the log for the key after a successful call, the case in which the daemon really
    // had it in hand.
    EXPECT_FALSE(log->contains(private_key));

    // No names is not an error, and it does not mean all instances as it does for info: the reply
    // comes, with an empty map.
    auto& none = ssh_info({});
    ASSERT_TRUE(none.status().ok());
    ASSERT_EQ(none.replies().size(), 1u);
    EXPECT_TRUE(none.replies()[0].ssh_info().empty());

    // The check covers all names before anything is written, so one stopped instance refuses the
    // whole call.
    auto& stopped = ssh_info({"up", "down"});
    EXPECT_EQ(stopped.status().error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(stopped.status().error_message(), "instance \"down\" is not running");
    EXPECT_THAT(stopped.replies(), IsEmpty()) << "nothing, not even for the running one";

    auto& missing = ssh_info({"nobody"});
    EXPECT_EQ(missing.status().error_code(), grpc::StatusCode::NOT_FOUND);

    // Changed only now, as "up2" had to be running for the first call.
    instance("up2").change_state(State::unknown);
    auto& unknown = ssh_info({"up2"});
    EXPECT_EQ(unknown.status().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(unknown.status().error_message(), "Cannot retrieve credentials in unknown state");
}

// Within the last minute of a delayed shutdown no new session is handed out; the time left
// counts in whole minutes.
TEST_F(QueriesTest, sshInfoDuringADelayedShutdown)
{
    start_with({{"soon", State::running}, {"later", State::running}});
    // The two delays lie on either side of the limit: 119 s holds one whole minute and is refused,
    // while 120 s holds two and is let through.
    ASSERT_TRUE(daemon->lifecycle_requests->shutdown_vm(instance("soon"), 119s).ok());
    ASSERT_TRUE(daemon->lifecycle_requests->shutdown_vm(instance("later"), 120s).ok());

    auto& soon = ssh_info({"soon"});
    EXPECT_EQ(soon.status().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(soon.status().error_message(),
              "\"soon\" is scheduled to shut down in less than a minute, use 'kestrovia stop "
              "--cancel soon' to cancel the shutdown.");
    EXPECT_TRUE(ssh_info({"later"}).status().ok());
}

TEST_F(QueriesTest, networksListsTheHostNetworks)
{
    start_with({{"vm", State::stopped}});
    ON_CALL(factory(), networks)
        .WillByDefault(Return(
            std::vector<kv::NetworkInterfaceInfo>{{"br0", "switch", "the bridge", {"eth0"}, false},
                                                  {"eth0", "Ethernet", "wired", {}, true}}));
    kt::HandlerCall<kv::NetworksRequest, kv::NetworksReply> call;
    daemon->networks(&call.request, &call.stream, &call.context);
    ASSERT_TRUE(call.status().ok());
    const auto reply = call.replies().at(0);
    EXPECT_TRUE(reply.has_update_info());
    ASSERT_EQ(reply.interfaces_size(), 2);
    EXPECT_EQ(reply.interfaces(0).name(), "br0");
    EXPECT_EQ(reply.interfaces(0).type(), "switch");
    EXPECT_EQ(reply.interfaces(1).description(), "wired");

    // With nothing running the hypervisor is checked; a running instance shows that it works.
    ON_CALL(factory(), hypervisor_health_check)
        .WillByDefault(Throw(std::runtime_error{"the hypervisor is gone"}));
    // The only instance is stopped, so the failing health check decides: the call is refused and
    // no interfaces are sent.
    kt::HandlerCall<kv::NetworksRequest, kv::NetworksReply> refused;
    daemon->networks(&refused.request, &refused.stream, &refused.context);
    EXPECT_EQ(refused.status().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.status().error_message(), "the hypervisor is gone");
    EXPECT_THAT(refused.replies(), IsEmpty());

    // The health check would still throw, so the success below shows that it is not made while an
    // instance runs.
    instance("vm").change_state(State::running);
    kt::HandlerCall<kv::NetworksRequest, kv::NetworksReply> running;
    daemon->networks(&running.request, &running.stream, &running.context);
    EXPECT_TRUE(running.status().ok());
}

TEST_F(QueriesTest, versionAndDaemonInfo)
{
    start_daemon();
    kt::HandlerCall<kv::VersionRequest, kv::VersionReply> version;
    // Set after the daemon's start, and for one call only: the version request uses it up, so a
    // request by daemon_info for update details would fail the test.
    EXPECT_CALL(*update_prompt, fill_update_info)
        .WillOnce([](kv::UpdateInfo& info) { info.set_version("99.0.0"); });
    daemon->version(&version.request, &version.stream, &version.context);
    ASSERT_TRUE(version.status().ok());
    EXPECT_EQ(version.replies().at(0).version(), kv::version_string);
    EXPECT_EQ(version.replies().at(0).update_info().version(), "99.0.0");

    kt::HandlerCall<kv::DaemonInfoRequest, kv::DaemonInfoReply> info;
    daemon->daemon_info(&info.request, &info.stream, &info.context);
    ASSERT_TRUE(info.status().ok()) << info.status().error_message();
    const auto reply = info.replies().at(0);
    const auto& platform = kv::platform::Platform::instance();
    EXPECT_EQ(reply.cpus(), platform.host_cpu_count());
    EXPECT_EQ(reply.memory(), platform.host_memory_bytes());
    // The figure is the whole capacity of the file system that holds the data folder, not the part
    // that is free.
    EXPECT_EQ(reply.available_space(), std::filesystem::space(data_dir).capacity);
    EXPECT_GT(reply.available_space(), 0u);
}

TEST_F(QueriesTest, findByAliasOverTheRemotes)
{
    start_daemon();
    const auto entry = [](std::vector<std::string> aliases, std::string id)
    {
        kv::VMImageInfo info;
        info.aliases = std::move(aliases);
        info.id = std::move(id);
        info.release_title = "24.04 LTS";
        info.os = "Orlena";
        return info;
    };
    // The matcher looks at the query's release, so the two search strings of this test can be
    // answered differently by the same mocked method.
    ON_CALL(vault(), all_info_for(Field(&kv::Query::release, "lts")))
        .WillByDefault(Return(std::vector<std::pair<std::string, kv::VMImageInfo>>{
            {"release", entry({"lts", "24.04"}, "aaaaaaaaaaaaaaaaaaaa")},
            {"daily", entry({"devel"}, "bbbbbbbbbbbbbbbbbbbb")}}));
    ON_CALL(vault(), all_info_for(Field(&kv::Query::release, "broken")))
        .WillByDefault(Throw(std::runtime_error{"index unreadable"}));

    kt::HandlerCall<kv::FindRequest, kv::FindReply> call;
    call.request.set_search_string("lts");
    daemon->find(&call.request, &call.stream, &call.context);
    ASSERT_TRUE(call.status().ok()) << call.status().error_message();
    const auto reply = call.replies().at(0);
    ASSERT_EQ(reply.images_info_size(), 2);
    // The image has two aliases, and only the one that was searched for is returned.
    EXPECT_THAT(reply.images_info(0).aliases(), ElementsAre("lts"));
    // In a search, the remote "release" is given as an empty name, while others such as "daily"
    // keep theirs.
    EXPECT_EQ(reply.images_info(0).remote_name(), "");
    // The image's alias "devel" is not what was searched for, so the first 12 of the id's 20
    // characters take its place.
    EXPECT_THAT(reply.images_info(1).aliases(), ElementsAre("bbbbbbbbbbbb"));
    EXPECT_EQ(reply.images_info(1).remote_name(), "daily");
    EXPECT_EQ(reply.images_info(1).release(), "24.04 LTS");

    // An index that cannot be read counts as nothing found: the call succeeds with an empty reply,
    // and the cause is only logged.
    kt::HandlerCall<kv::FindRequest, kv::FindReply> broken;
    broken.request.set_search_string("broken");
    daemon->find(&broken.request, &broken.stream, &broken.context);
    EXPECT_TRUE(broken.status().ok());
    EXPECT_EQ(broken.replies().at(0).images_info_size(), 0);
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "index unreadable"));
}

TEST_F(QueriesTest, findWithoutASearchListsEachHostOnce)
{
    auto host = std::make_unique<NiceMock<kt::MockVMImageHost>>();
    ON_CALL(*host, for_each_entry_do)
        .WillByDefault(
            [](const kv::VMImageHost::Action& action)
            {
                // A single object is changed between the five calls, so each entry keeps what was
                // set before it unless it is overwritten. Of the five only the first is listed by
                // default. The repeat, the entry of "tolvcraft", the unsupported one and the one
                // without aliases are left out.
                kv::VMImageInfo info;
                info.release_title = "24.04 LTS";
                info.aliases = {"lts"};
                info.supported = true;
                action("release", info);
                action("release", info); // the same release again
                info.release_title = "craft";
                action("tolvcraft", info);
                info.release_title = "old";
                info.supported = false;
                action("release", info);
                info.release_title = "nameless";
                info.supported = true;
                info.aliases.clear();
                action("release", info);
            });
    image_hosts.push_back(std::move(host));
    start_daemon();

    kt::HandlerCall<kv::FindRequest, kv::FindReply> call;
    daemon->find(&call.request, &call.stream, &call.context);
    ASSERT_TRUE(call.status().ok()) << call.status().error_message();
    const auto reply = call.replies().at(0);
    ASSERT_EQ(reply.images_info_size(), 1);
    EXPECT_EQ(reply.images_info(0).release(), "24.04 LTS");
    // Without a search string the remote keeps its name, unlike in a search by alias, where
    // "release" becomes empty.
    EXPECT_EQ(reply.images_info(0).remote_name(), "release");

    kt::HandlerCall<kv::FindRequest, kv::FindReply> unsupported;
    unsupported.request.set_allow_unsupported(true);
    daemon->find(&unsupported.request, &unsupported.stream, &unsupported.context);
    ASSERT_TRUE(unsupported.status().ok()) << unsupported.status().error_message();
    // Allowing unsupported images adds "old" and nothing else; the other three stay out for their
    // own reasons.
    EXPECT_EQ(unsupported.replies().at(0).images_info_size(), 2);
}

// wait_ready answers once the image indexes are loaded: not while their last refresh failed to
// download, and again once a refresh succeeded.
TEST_F(QueriesTest, waitReadyFollowsTheLastRefreshOfTheIndexes)
{
    auto host = std::make_unique<NiceMock<kt::MockVMImageHost>>();
    // Atomic because the refreshes are counted by the daemon while the test reads the number.
    std::atomic_int refreshes{0};
    ON_CALL(*host, update_manifests)
        .WillByDefault(
            [&refreshes](bool)
            {
                // Only the first refresh fails, the one made when the daemon starts; each later
                // one succeeds.
                if (++refreshes == 1)
                    throw kv::DownloadException{"https://images.invalid/index.json",
                                                "Host images.invalid not found"};
            });
    image_hosts.push_back(std::move(host));
    start_daemon();

    kt::HandlerCall<kv::WaitReadyRequest, kv::WaitReadyReply> failed;
    daemon->wait_ready(&failed.request, &failed.stream, &failed.context);
    EXPECT_EQ(failed.status().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(failed.status().error_message(), "cannot connect to the image servers");
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "Failed to connect to image servers: "));
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "images.invalid not found"));

    // The task retries soon after a failed download.
    ASSERT_TRUE(kt::spin_until([&] { return refreshes >= 2; }, 30s));
    // The counter rises when the second refresh begins, before the daemon has noted its success.
    // The short pause lets it finish, as wait_ready could otherwise still see the failure.
    kt::spin_for(100ms);
    kt::HandlerCall<kv::WaitReadyRequest, kv::WaitReadyReply> ready;
    daemon->wait_ready(&ready.request, &ready.stream, &ready.context);
    EXPECT_TRUE(ready.status().ok()) << ready.status().error_message();
    // Being ready is told by the status alone, with no reply written.
    EXPECT_THAT(ready.replies(), IsEmpty());
}
} // namespace
