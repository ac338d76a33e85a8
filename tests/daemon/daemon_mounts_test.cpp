// The daemon's mount and umount requests over the fake backend: every target worked out and
// checked by itself with the problems reported together, mounts recorded (and persisted) with an
// inactive handler on a stopped instance, a failed activation that leaves nothing behind, and
// umount of one mount or all of them; recorded mounts get their handlers again at start-up.
#include "daemon_test_fixture.h"
#include "mocks/fake_daemon_rpc_context.h"
#include "mocks/fake_server_reader_writer.h"

#include <kestrovia/mount_handler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using State = kv::VirtualMachine::State;

namespace
{
// Both instances come from one database and share one source folder. The helpers send a request
// and wait for its final status, so a test can then read the daemon's tables and the persisted
// record without racing the request.
struct DaemonMountsTest : kt::DaemonTest
{
    // The source folder has to exist before any request, since a missing source path is refused
    // before a single target is looked at. The database is written before the daemon starts, so
    // that vm1 and vm2 are known from the beginning.
    DaemonMountsTest()
    {
        std::filesystem::create_directories(source);
        write_database(R"({"vm1": )" + record("52:54:00:00:00:01", 1) + R"(, "vm2": )" +
                       record("52:54:00:00:00:02", 1) + "}");
        start_daemon();
    }

    // Each pair is an instance name and a target path, added in the order given, which is also the
    // order in which errors come back. An empty path asks for the default target, made from the
    // last part of the source path.
    kv::MountRequest mount_request(std::vector<std::pair<std::string, std::string>> targets)
    {
        kv::MountRequest request;
        request.set_source_path(source.string());
        for (const auto& [name, path] : targets)
        {
            auto* target = request.add_target_paths();
            target->set_instance_name(name);
            target->set_target_path(path);
        }
        // The single uid mapping pairs host id 1000 with -1, and the first test reads the same
        // pair back from the recorded mount. No mount type is set, which the daemon records as
        // Classic.
        auto* uid = request.mutable_mount_maps()->add_uid_mappings();
        uid->set_host_id(1000);
        uid->set_instance_id(-1);
        return request;
    }

    // The daemon is given pointers to the stream and context, which are locals here, so this must
    // not return before the status is set. If the wait runs out, the EXPECT marks the test as
    // failed and the caller gets UNKNOWN instead of reading an empty optional.
    grpc::Status mount(const kv::MountRequest& request)
    {
        kt::FakeServerReaderWriter<kv::MountReply, kv::MountRequest> stream;
        kt::FakeDaemonRpcContext context;
        daemon->mount(&request, &stream, &context);
        // A mount that starts its handler completes from a worker's completion.
        EXPECT_TRUE(kt::spin_until([&context] { return context.status().has_value(); }));
        return context.status().value_or(grpc::Status{grpc::StatusCode::UNKNOWN, "not completed"});
    }

    // An empty path in a pair stands for all mounts of that instance, unlike in mount_request,
    // where it stands for the default target.
    grpc::Status umount(std::vector<std::pair<std::string, std::string>> targets)
    {
        kv::UmountRequest request;
        for (const auto& [name, path] : targets)
        {
            auto* target = request.add_target_paths();
            target->set_instance_name(name);
            target->set_target_path(path);
        }
        kt::FakeServerReaderWriter<kv::UmountReply, kv::UmountRequest> stream;
        kt::FakeDaemonRpcContext context;
        daemon->umount(&request, &stream, &context);
        // An umount that comes right after a mount waits for the mount's turn on the instance to
        // end, which happens on the event loop after the mount's status was set.
        EXPECT_TRUE(kt::spin_until([&context] { return context.status().has_value(); }));
        return context.status().value_or(grpc::Status{grpc::StatusCode::UNKNOWN, "not completed"});
    }

    // Reads what was persisted rather than the daemon's tables in memory, so it catches a change
    // that was made but not stored. The paths are sorted, which lets tests compare them with
    // ElementsAre whatever the stored order.
    std::vector<std::string> persisted_targets(const std::string& name) const
    {
        std::vector<std::string> targets;
        const auto record = persisted(name);
        for (const auto& mount : record.at("mounts").as_array())
            targets.emplace_back(mount.as_object().at("target_path").as_string());
        std::sort(targets.begin(), targets.end());
        return targets;
    }

    // The folder name matters: a mount with an empty target path lands in the home folder under
    // this name, so "" becomes /home/orlena/proj.
    const std::filesystem::path source = storage / "proj";
};

TEST_F(DaemonMountsTest, onAStoppedInstanceTheMountIsRecordedWithAnInactiveHandler)
{
    // Three ways to write a target: "" takes the source's name and gives /home/orlena/proj, the
    // relative "data" goes under the home folder, and "~/x/../y" is expanded and normalised to
    // /home/orlena/y.
    const auto status = mount(mount_request({{"vm1", ""}, {"vm1", "data"}, {"vm2", "~/x/../y"}}));
    ASSERT_TRUE(status.ok()) << status.error_message();

    // This reference points into the handler table and dies with the clear() further down, so the
    // later checks look the instance up again.
    auto& handlers = daemon->mount_handlers["vm1"];
    ASSERT_TRUE(handlers.contains("/home/orlena/proj"));
    ASSERT_TRUE(handlers.contains("/home/orlena/data"));
    EXPECT_FALSE(handlers["/home/orlena/data"]->is_active()) << "nothing starts while stopped";
    EXPECT_TRUE(daemon->mount_handlers["vm2"].contains("/home/orlena/y"));
    EXPECT_THAT(persisted_targets("vm1"), ElementsAre("/home/orlena/data", "/home/orlena/proj"));
    EXPECT_THAT(persisted_targets("vm2"), ElementsAre("/home/orlena/y"));
    const auto& recorded = daemon->instance_specs["vm1"].mounts.at("/home/orlena/data");
    EXPECT_EQ(recorded.get_uid_mappings(), (kv::id_mappings{{1000, -1}}));
    EXPECT_EQ(recorded.get_mount_type(), kv::VMMount::MountType::Classic);

    // Recorded mounts get their handlers back (as at start-up); one whose folder has gone is
    // dropped from the record with a warning.
    daemon->mount_handlers.clear();
    // The source folder "gone" is never created under storage, so this record cannot get a
    // handler. It is put straight into the specs because a mount request with such a source would
    // be refused.
    daemon->instance_specs["vm1"].mounts["/home/orlena/gone"] =
        kv::VMMount{(storage / "gone").string(), {}, {}, kv::VMMount::MountType::Classic};
    daemon->mount_requests->refresh_mounts_for("vm1");
    EXPECT_TRUE(daemon->mount_handlers["vm1"].contains("/home/orlena/data"));
    EXPECT_TRUE(daemon->mount_handlers["vm1"].contains("/home/orlena/proj"));
    EXPECT_FALSE(daemon->mount_handlers["vm1"].contains("/home/orlena/gone"));
    EXPECT_FALSE(daemon->instance_specs["vm1"].mounts.contains("/home/orlena/gone"));
    EXPECT_TRUE(log->contains(kv::logging::Level::warning, "daemon",
                              "Removing mount \"" + (storage / "gone").string() +
                                  "\" => \"/home/orlena/gone\" from 'vm1': Mount source path"));
}

TEST_F(DaemonMountsTest, everyTargetIsCheckedByItselfAndTheProblemsAreReportedTogether)
{
    // Occupies the target that a later entry of the list asks for again.
    ASSERT_TRUE(mount(mount_request({{"vm1", "/mnt/taken"}})).ok());
    instance("vm2").change_state(State::unavailable);

    // One target for each outcome: an unknown instance, the home folder itself, a system path, an
    // unavailable instance, a target already in use, and lastly a good one. The good one stands
    // last to show that the errors before it do not stop the list.
    const auto status = mount(mount_request({{"x", ""},
                                             {"vm1", "~"},
                                             {"vm1", "/proc/self"},
                                             {"vm2", "/mnt/a"},
                                             {"vm1", "/mnt/taken"},
                                             {"vm1", "/mnt/new"}}));
    // The call as a whole fails although one target was mounted, so a client cannot conclude from
    // the error that nothing changed.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "The following errors occurred:\n"
                                      "instance 'x' does not exist\n"
                                      "unable to mount to \"/home/orlena\"\n"
                                      "unable to mount to \"/proc/self\"\n"
                                      "instance 'vm2' is not available\n"
                                      "\"/mnt/taken\" is already mounted in 'vm1'");
    EXPECT_TRUE(
        log->contains(kv::logging::Level::warning, "daemon", "Invalid target path: /proc/self"));
    // The good target went through all the same.
    EXPECT_THAT(persisted_targets("vm1"), ElementsAre("/mnt/new", "/mnt/taken"));
}

TEST_F(DaemonMountsTest, refusalsThatEndTheCallAtOnce)
{
    // The instance asked for does not exist either, yet the answer speaks only of disabled mounts:
    // the setting is checked before any target.
    ON_CALL(*settings, get(QString{"local.privileged-mounts"}))
        .WillByDefault(Return(QString{"false"}));
    auto status = mount(mount_request({{"nobody", ""}}));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(status.error_message(),
                StartsWith("Mounts are disabled on this installation of Kestrovia.\n\nSee "));
    EXPECT_THAT(status.error_message(),
                EndsWith("/kestrovia/docs/set-command#local.privileged-mounts for "
                         "information\non how to enable them."));
    // Switched on again, as otherwise this refusal would hide the next two.
    ON_CALL(*settings, get(QString{"local.privileged-mounts"}))
        .WillByDefault(Return(QString{"true"}));

    auto missing = mount_request({{"vm1", "/mnt/a"}});
    missing.set_source_path((storage / "missing").string());
    status = mount(missing);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "Mount source path \"" + (storage / "missing").string() + "\" does not exist.");

    auto native = mount_request({{"vm1", "/mnt/a"}});
    native.set_mount_type(kv::MountRequest::NATIVE);
    status = mount(native);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "The native mounts feature is not implemented on this backend.");
    // Two of the refused requests named vm1 with a valid target, so an empty record shows that
    // they ended before the targets were handled.
    EXPECT_TRUE(daemon->instance_specs["vm1"].mounts.empty());
}

TEST_F(DaemonMountsTest, aFailedActivationLeavesNeitherHandlerNorRecord)
{
    auto& vm = instance("vm1");
    vm.change_state(State::running);
    // The instance runs, so the mount starts its handler at once, and that needs an SSH session.
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit the mocked method.
    ON_CALL(vm, new_ssh_session)
        .WillByDefault([]() -> std::unique_ptr<kv::SSHSession>
                       { throw std::runtime_error{"ssh is down"}; });

    const auto status = mount(mount_request({{"vm1", "/mnt/a"}}));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "The following errors occurred:\nerror mounting \"/mnt/a\": ssh is down");
    // The index operator creates an empty entry for vm1 if there is none, so this checks the
    // target alone and not whether the instance has a table.
    EXPECT_FALSE(daemon->mount_handlers["vm1"].contains("/mnt/a"));
    EXPECT_TRUE(persisted_targets("vm1").empty());
}

// A request's errors come one per target in the order asked, whether a check refused the target
// or its mount failed to start.
TEST_F(DaemonMountsTest, theErrorsOfATargetListComeInTheOrderAsked)
{
    // Only vm1 runs and has its sessions fail; vm2 stays stopped, so its mount is recorded without
    // any session.
    auto& vm = instance("vm1");
    vm.change_state(State::running);
    ON_CALL(vm, new_ssh_session)
        .WillByDefault([]() -> std::unique_ptr<kv::SSHSession>
                       { throw std::runtime_error{"ssh is down"}; });

    // Failed starts (first and fifth) alternate with refused checks (second, fourth and sixth), so
    // collecting the two kinds separately would give another order. The third target succeeds and
    // adds no line. The sixth repeats it and is refused, because the third is already recorded by
    // then.
    const auto status = mount(mount_request({{"vm1", "/mnt/a"},
                                             {"x", "/mnt/a"},
                                             {"vm2", "/mnt/b"},
                                             {"vm1", "/proc"},
                                             {"vm1", "/mnt/c"},
                                             {"vm2", "/mnt/b"}}));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "The following errors occurred:\n"
                                      "error mounting \"/mnt/a\": ssh is down\n"
                                      "instance 'x' does not exist\n"
                                      "unable to mount to \"/proc\"\n"
                                      "error mounting \"/mnt/c\": ssh is down\n"
                                      "\"/mnt/b\" is already mounted in 'vm2'");
    EXPECT_TRUE(persisted_targets("vm1").empty());
    EXPECT_THAT(persisted_targets("vm2"), ElementsAre("/mnt/b")) << "stopped: recorded";
}

TEST_F(DaemonMountsTest, umountForgetsOneMountOrAllOfThem)
{
    ASSERT_TRUE(
        mount(mount_request({{"vm1", "/mnt/a"}, {"vm1", "/mnt/b"}, {"vm2", "/mnt/c"}})).ok());

    // The first target is removed although the other two fail, which leaves only /mnt/b on vm1.
    auto status = umount({{"vm1", "/mnt/a"}, {"vm1", "/mnt/zzz"}, {"nobody", ""}});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "The following errors occurred:\n"
                                      "path \"/mnt/zzz\" is not mounted in 'vm1'\n"
                                      "instance 'nobody' does not exist");
    EXPECT_THAT(persisted_targets("vm1"), ElementsAre("/mnt/b"));

    // Made unavailable only now, because its mount had to be accepted first.
    instance("vm2").change_state(State::unavailable);
    // Empty paths ask for all mounts. The unavailable vm2 is skipped with a log line and is no
    // error, so the status is ok although its mount stays.
    EXPECT_TRUE(umount({{"vm1", ""}, {"vm2", ""}}).ok());
    EXPECT_TRUE(daemon->mount_handlers["vm1"].empty());
    EXPECT_TRUE(persisted_targets("vm1").empty());
    EXPECT_THAT(persisted_targets("vm2"), ElementsAre("/mnt/c")) << "an unavailable one is left";
    EXPECT_TRUE(log->contains(kv::logging::Level::info, "vm2",
                              "Ignoring umount since instance unavailable."));
}
} // namespace
