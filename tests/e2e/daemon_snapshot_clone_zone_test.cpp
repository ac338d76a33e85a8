// The real daemon over the Linux compute service with the test guest: a snapshot of a stopped
// instance brings its disk back on restore (after the client was asked, with a safety
// snapshot kept), info lists the snapshots with their parents, and their names and comments change
// through settings; a clone boots as an instance of its own; a zone made unavailable stops its
// instances, and made available again brings back those that ran.
#include "support/file_text.h"
#include "support/guest_daemon_test.h"
#include "support/streamed_call.h"

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives one long scenario against a single daemon, in which each step relies on the disk,
// snapshots and running state left by the one before, so steps cannot be reordered or split
// freely. User commands go through the client program, whose exit code and text are checked. The
// gRPC stub serves where structured replies are needed or where a question must be answered in the
// same stream. The fixture's helpers gather streamed replies into maps or a single item, and the
// test compares these before and after each change.
constexpr auto source_name = "e2e-snap";
constexpr auto clone_name = "e2e-snap-clone1";
constexpr int readiness_seconds = 600; // TCG on a busy machine

class DaemonSnapshotCloneZone : public GuestDaemonTest
{
protected:
    void SetUp() override
    {
        // 600 + 60 = 660 s, longer than the --timeout given to launch and start, so that the
        // command's own limit runs out first and its error can be seen.
        client_deadline = std::chrono::seconds{readiness_seconds + 60};
        start_guest_daemon(nullptr);
        // A skip or fatal failure inside the called function returns only from that function, so
        // SetUp has to stop here itself before it uses the daemon.
        if (IsSkipped() || HasFatalFailure())
            return;
        stub = daemon->stub(daemon->client_identity());
    }

    // The command's output in the instance, or a failure.
    std::string in_instance(const std::string& name, const std::string& command)
    {
        // Everything after "--" belongs to the guest. The command travels as one argument, so its
        // redirections, && and || are interpreted by the guest's sh.
        const auto result = client({"exec", name, "--", "sh", "-c", command});
        // ASSERT macros need a void function, so a failing command is recorded here and its output
        // still goes back to the caller's comparison.
        EXPECT_EQ(result.exit_code, 0) << result.error;
        return result.output;
    }

    // Status by instance name, merged over the replies of one list call. A failed call records a
    // test failure and yields what arrived before it, possibly an empty map.
    std::map<std::string, InstanceStatus::Status> statuses()
    {
        const auto [replies, status] = call<ListReply>(
            [this](grpc::ClientContext* c) { return stub->list(c); }, ListRequest{});
        EXPECT_TRUE(status.ok()) << status.error_message();
        std::map<std::string, InstanceStatus::Status> result;
        for (const auto& reply : replies)
            if (reply.has_instance_list())
                for (const auto& entry : reply.instance_list().instances())
                    result[entry.name()] = entry.instance_status().status();
        return result;
    }

    // Polls the list every two seconds until no instance has another status. The deadline is
    // checked only between polls, so the last poll and sleep may run past it.
    bool all_reach(InstanceStatus::Status wanted, std::chrono::seconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end)
        {
            const auto now = statuses();
            // all_of is true for an empty range, so without this check an empty list would count
            // as success.
            if (!now.empty() &&
                std::all_of(now.begin(), now.end(),
                            [wanted](const auto& entry) { return entry.second == wanted; }))
                return true;
            std::this_thread::sleep_for(2s);
        }
        return false;
    }

    // When no item matches, the failure is recorded and an empty item returned. Its address list
    // is then empty too, which the caller's ASSERT on the size catches.
    DetailedInfoItem info_of(const std::string& name)
    {
        InfoRequest request;
        request.add_instance_snapshot_pairs()->set_instance_name(name);
        const auto [replies, status] =
            call<InfoReply>([this](grpc::ClientContext* c) { return stub->info(c); }, request);
        EXPECT_TRUE(status.ok()) << status.error_message();
        for (const auto& reply : replies)
            for (const auto& item : reply.details())
                if (item.name() == name)
                    return item;
        ADD_FAILURE() << "info has no item for " << name;
        return {};
    }

    // Each snapshot of the instance with its parent and comment.
    std::map<std::string, std::pair<std::string, std::string>> snapshots_of(const std::string& name)
    {
        InfoRequest request;
        request.add_instance_snapshot_pairs()->set_instance_name(name);
        // Asks for the instance's snapshots; replies are then filtered for items that carry
        // snapshot info, and the map is keyed by snapshot name alone, without the instance.
        request.set_snapshots(true);
        const auto [replies, status] =
            call<InfoReply>([this](grpc::ClientContext* c) { return stub->info(c); }, request);
        EXPECT_TRUE(status.ok()) << status.error_message();
        std::map<std::string, std::pair<std::string, std::string>> result;
        for (const auto& reply : replies)
            for (const auto& item : reply.details())
                if (item.has_snapshot_info())
                {
                    const auto& fundamentals = item.snapshot_info().fundamentals();
                    result[fundamentals.snapshot_name()] = {fundamentals.parent(),
                                                            fundamentals.comment()};
                }
        return result;
    }

    // Finds the instance records by file name anywhere under the daemon's storage, so the test
    // does not depend on the folder layout. The object's keys are instance names.
    boost::json::object database()
    {
        for (const auto& entry : fs::recursive_directory_iterator{daemon->storage()})
            if (entry.path().filename() == "kestroviad-vm-instances.json")
                return boost::json::parse(read_text(entry.path())).as_object();
        ADD_FAILURE() << "no instance database in " << daemon->storage();
        return {};
    }

    std::unique_ptr<Rpc::Stub> stub;
};

TEST_F(DaemonSnapshotCloneZone, snapshotRestoreCloneAndZones)
{
    const auto launched = client({"launch", "default", "--name", source_name, "--memory", "1G",
                                  "--timeout", std::to_string(readiness_seconds)});
    ASSERT_EQ(launched.exit_code, 0) << launched.error << launched.output;
    // The instance must be off before the snapshot; the same request against the running instance
    // is refused further down.
    ASSERT_EQ(client({"stop", source_name}).exit_code, 0);

    // A snapshot of the stopped instance, then a file written after it.
    const auto snapped = client({"snapshot", source_name, "--name", "base", "--comment", "clean"});
    ASSERT_EQ(snapped.exit_code, 0) << snapped.error;
    EXPECT_THAT(snapped.output, HasSubstr("base"));
    // The underscore makes the name invalid. The refusal must leave no snapshot behind, or the
    // counts and the automatic name checked later would be different.
    const auto refused = client({"snapshot", source_name, "--name", "bad_name"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.error, HasSubstr("Invalid snapshot name: \"bad_name\"."));

    ASSERT_EQ(
        client({"start", source_name, "--timeout", std::to_string(readiness_seconds)}).exit_code,
        0);
    // The marker tells the later disk states apart: it is written after "base", so a restored disk
    // must lack it. sync pushes it out to the disk before the instance is stopped.
    EXPECT_EQ(in_instance(source_name, "echo written > marker && sync && cat marker"), "written\n");
    const auto running = client({"snapshot", source_name});
    EXPECT_THAT(running.error,
                HasSubstr("Kestrovia can only take snapshots of stopped instances."));
    ASSERT_EQ(client({"stop", source_name}).exit_code, 0);

    // Restore: the daemon asks first; "keep the current state" takes a safety snapshot.
    RestoreRequest restore;
    restore.set_instance(source_name);
    restore.set_snapshot("base");
    RestoreRequest keep;
    keep.set_destructive(false);
    // Both messages go in one stream: the first names the instance and snapshot, the second
    // answers the daemon's question with "not destructive".
    const auto [restore_replies, restored] =
        call<RestoreReply>([this](grpc::ClientContext* c) { return stub->restore(c); },
                           std::vector<RestoreRequest>{restore, keep});
    ASSERT_TRUE(restored.ok()) << restored.error_message();
    ASSERT_FALSE(restore_replies.empty());
    EXPECT_TRUE(restore_replies[0].confirm_destructive());
    // Contains looks for each text anywhere among the replies, so other progress messages may come
    // between them.
    std::vector<std::string> texts;
    for (const auto& reply : restore_replies)
        texts.push_back(reply.reply_message());
    EXPECT_THAT(texts, Contains("Taking snapshot before restoring e2e-snap"));
    // The automatic name counts on from "base": one snapshot exists, the two refused requests
    // added none, so this is number 2.
    EXPECT_THAT(texts, Contains("Snapshot taken: e2e-snap.snapshot2\n"));
    EXPECT_THAT(texts, Contains("Restoring snapshot"));

    // Info lists both with their parents; names and comments change as settings.
    auto snapshots = snapshots_of(source_name);
    // Checked first because operator[] on the map would quietly insert an empty pair for a missing
    // name.
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots["base"], std::make_pair(std::string{}, std::string{"clean"}));
    EXPECT_EQ(snapshots["snapshot2"],
              std::make_pair(std::string{"base"}, std::string{"Before restoring base"}));
    // The key is made of instance, snapshot and property. Once renamed, the snapshot is reached
    // only by its new name, as the get below does.
    ASSERT_EQ(client({"set", "local.e2e-snap.snapshot2.name=with-marker"}).exit_code, 0);
    const auto commented = client({"set", "local.e2e-snap.base.comment=the first state"});
    ASSERT_EQ(commented.exit_code, 0) << commented.error;
    snapshots = snapshots_of(source_name);
    EXPECT_EQ(snapshots["base"].second, "the first state");
    EXPECT_EQ(snapshots["with-marker"].first, "base");
    EXPECT_EQ(client({"get", "local.e2e-snap.with-marker.comment"}).output,
              "Before restoring base\n");

    // The client's restore: on a pipe nobody can be asked, so it restores nothing without
    // --destructive; with it, the state is discarded and no safety snapshot is taken.
    const std::string base_snapshot = std::string{source_name} + ".base";
    const auto unasked = client({"restore", base_snapshot});
    EXPECT_NE(unasked.exit_code, 0);
    EXPECT_THAT(unasked.output + unasked.error,
                HasSubstr("Unable to query client for confirmation. Use '--destructive'"));
    EXPECT_EQ(snapshots_of(source_name).size(), 2u);
    // The earlier restore raised the count from 1 to 2 with its safety snapshot; this one must
    // leave it at 2.
    const auto discarded = client({"restore", "--destructive", base_snapshot});
    ASSERT_EQ(discarded.exit_code, 0) << discarded.error << discarded.output;
    EXPECT_EQ(snapshots_of(source_name).size(), 2u);

    // A clone of the stopped instance, with its own name, record and addresses.
    const auto cloned = client({"clone", source_name});
    ASSERT_EQ(cloned.exit_code, 0) << cloned.error;
    EXPECT_THAT(cloned.output, HasSubstr("Cloned from e2e-snap to e2e-snap-clone1."));
    // The clone is counted on the source, which goes to 1, while the clone starts its own count at
    // 0.
    const auto records = database();
    EXPECT_NE(records.at(source_name).at("mac_addr"), records.at(clone_name).at("mac_addr"));
    EXPECT_EQ(records.at(source_name).at("clone_count").as_int64(), 1);
    EXPECT_EQ(records.at(clone_name).at("clone_count").as_int64(), 0);

    const auto started =
        client({"start", source_name, clone_name, "--timeout", std::to_string(readiness_seconds)});
    ASSERT_EQ(started.exit_code, 0) << started.error;
    // The fallback echo keeps the exit code at 0 when the file is missing, so in_instance reports
    // no failure. A surviving marker would print "written" instead.
    EXPECT_EQ(in_instance(source_name, "cat marker 2>/dev/null || echo gone"), "gone\n")
        << "the restore brought the disk back";
    EXPECT_EQ(in_instance(clone_name, "hostname"), std::string{clone_name} + "\n");
    const auto source_info = info_of(source_name);
    const auto clone_info = info_of(clone_name);
    // Asserted because ipv4(0) below may not be read from an empty list.
    ASSERT_GT(source_info.instance_info().ipv4_size(), 0);
    ASSERT_GT(clone_info.instance_info().ipv4_size(), 0);
    EXPECT_NE(source_info.instance_info().ipv4(0), clone_info.instance_info().ipv4(0));
    // Its own disk: what the clone writes, the source does not see.
    EXPECT_EQ(in_instance(clone_name, "echo mine > clone-file && sync && cat clone-file"),
              "mine\n");
    EXPECT_EQ(in_instance(source_name, "cat clone-file 2>/dev/null || echo absent"), "absent\n");

    // The zone of both goes down and comes back.
    const auto zone = source_info.zone().name();
    ASSERT_FALSE(zone.empty());
    // Both must share the zone, since a single disable is expected to stop the two of them.
    ASSERT_EQ(clone_info.zone().name(), zone);
    const auto disabled = client({"disable-zones", "--force", zone});
    ASSERT_EQ(disabled.exit_code, 0) << disabled.error;
    // The status is read once, without polling, so both must already be unavailable when
    // disable-zones returns. Comparing whole maps also rules out any further instance.
    EXPECT_EQ(statuses(), (std::map<std::string, InstanceStatus::Status>{
                              {source_name, InstanceStatus::UNAVAILABLE},
                              {clone_name, InstanceStatus::UNAVAILABLE}}));
    const auto [zone_replies, listed] =
        call<ZonesReply>([this](grpc::ClientContext* c) { return stub->zones(c); }, ZonesRequest{});
    ASSERT_TRUE(listed.ok()) << listed.error_message();
    // One reply carries all the zones. Only the disabled one may be unavailable: for its name the
    // expected value is false, for others true.
    ASSERT_EQ(zone_replies.size(), 1u);
    for (const auto& each : zone_replies[0].zones())
        EXPECT_EQ(each.available(), each.name() != zone) << each.name();
    EXPECT_NE(client({"start", source_name}).exit_code, 0) << "an unavailable instance stays off";

    const auto enabled = client({"enable-zones", zone});
    ASSERT_EQ(enabled.exit_code, 0) << enabled.error;
    // No start command is sent: the instances were running when the zone went down, and enabling
    // it must bring them back. Booting takes time, hence the polling.
    EXPECT_TRUE(all_reach(InstanceStatus::RUNNING, std::chrono::seconds{readiness_seconds}));
    EXPECT_EQ(in_instance(clone_name, "cat clone-file"), "mine\n");

    // An alias of the clone, defined and run as a user does: its script runs the command there.
    const auto aliased = client({"alias", std::string{clone_name} + ":cat", "catalias"});
    ASSERT_EQ(aliased.exit_code, 0) << aliased.error << aliased.output;
    std::filesystem::path script;
    // The script is looked up by the alias name, wherever under the client's home it was placed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator{daemon->client_home()})
        if (entry.path().filename() == "catalias")
            script = entry.path();
    ASSERT_FALSE(script.empty()) << "no alias script under " << daemon->client_home();
    // The alias stands for cat in the clone, and the argument is added to it, so this reads the
    // file the clone wrote earlier.
    const auto through_alias =
        run_process({script.string(), "clone-file"}, daemon->client_environment());
    EXPECT_EQ(through_alias.exit_code, 0) << through_alias.error;
    EXPECT_EQ(through_alias.output, "mine\n");

    const auto purged = client({"delete", "--purge", source_name, clone_name});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
}
} // namespace
} // namespace kestrovia::test
