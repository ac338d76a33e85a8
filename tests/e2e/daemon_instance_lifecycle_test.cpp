// The real daemon over the Linux compute service with the test guest, its images served from a
// local index: a launch streams its progress and ends with the instance running and reachable,
// info and list report it, the client's exec runs in it with what ssh_info hands out, stop,
// start, suspend and restart move it through its states, and a purge leaves nothing of it in the
// instance folder, the compute service's records or the image records.
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon_test.h"
#include "support/streamed_call.h"

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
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

constexpr auto instance_name = "e2e-one";
constexpr int readiness_seconds = 600; // TCG on a busy machine

// The files below `root` whose path or content names the instance, but for the folders left out.
std::vector<fs::path> traces_of(const fs::path& root, const std::string& name,
                                const std::vector<std::string>& left_out = {})
{
    std::vector<fs::path> found;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator{root, error};
         entry != fs::recursive_directory_iterator{}; entry.increment(error))
    {
        const auto& path = entry->path();
        if (entry.depth() == 0 &&
            std::find(left_out.begin(), left_out.end(), path.filename().string()) != left_out.end())
        {
            entry.disable_recursion_pending();
            continue;
        }
        if (path.filename().string().find(name) != std::string::npos)
        {
            found.push_back(path);
            continue;
        }
        if (!entry->is_regular_file() || entry->file_size() > (1 << 20))
            continue;
        const auto text = read_text(path);
        if (text.find(name) != std::string::npos)
            found.push_back(path);
    }
    return found;
}

class DaemonInstanceLifecycle : public GuestDaemonTest
{
protected:
    void SetUp() override
    {
        start_guest_daemon(nullptr);
        if (IsSkipped() || HasFatalFailure())
            return;
        stub = daemon->stub(daemon->client_identity());
    }

    InstanceNames names() const
    {
        InstanceNames result;
        result.add_instance_name(instance_name);
        return result;
    }

    InstanceStatus::Status status_of_instance()
    {
        ListRequest request;
        const auto [replies, status] =
            call<ListReply>([this](grpc::ClientContext* c) { return stub->list(c); }, request);
        EXPECT_TRUE(status.ok()) << status.error_message();
        for (const auto& reply : replies)
            if (reply.has_instance_list())
                for (const auto& entry : reply.instance_list().instances())
                    if (entry.name() == instance_name)
                        return entry.instance_status().status();
        return InstanceStatus::UNKNOWN;
    }

    DetailedInfoItem info_of_instance()
    {
        InfoRequest request;
        request.add_instance_snapshot_pairs()->set_instance_name(instance_name);
        const auto [replies, status] =
            call<InfoReply>([this](grpc::ClientContext* c) { return stub->info(c); }, request);
        EXPECT_TRUE(status.ok()) << status.error_message();
        for (const auto& reply : replies)
            for (const auto& item : reply.details())
                if (item.name() == instance_name)
                    return item;
        ADD_FAILURE() << "info has no item for the instance";
        return {};
    }

    std::unique_ptr<Rpc::Stub> stub;
};

TEST_F(DaemonInstanceLifecycle, launchUseStopStartSuspendRestartAndPurge)
{
    // Launch: progress while the image comes, then the instance, running.
    LaunchRequest launch;
    launch.set_instance_name(instance_name);
    launch.set_image("default");
    launch.set_mem_size("1G");
    launch.set_timeout(readiness_seconds);
    const auto [launch_replies, launched] =
        call<LaunchReply>([this](grpc::ClientContext* c) { return stub->launch(c); }, launch);
    ASSERT_TRUE(launched.ok()) << launched.error_message();

    std::vector<std::string> messages;
    bool progress = false;
    for (const auto& reply : launch_replies)
    {
        if (reply.has_create_message())
            messages.push_back(reply.create_message());
        if (reply.has_launch_progress())
            progress = true;
        if (!reply.reply_message().empty())
            messages.push_back(reply.reply_message());
    }
    EXPECT_TRUE(progress) << "no download progress was streamed";
    EXPECT_THAT(messages, Contains(HasSubstr("Creating e2e-one")));
    EXPECT_THAT(messages, Contains("Configuring e2e-one"));
    EXPECT_THAT(messages, Contains("Starting e2e-one"));
    EXPECT_THAT(messages, Contains("Waiting for initialization to complete"));
    ASSERT_FALSE(launch_replies.empty());
    EXPECT_EQ(launch_replies.back().vm_instance_name(), instance_name);
    EXPECT_EQ(status_of_instance(), InstanceStatus::RUNNING);

    // Info and list: the address, the image, and what the guest measures. Right after its first
    // boot, a guest under TCG on a busy machine may take longer than the SSH layer's five
    // seconds to run the measurements for the first time (every tool still comes from its
    // disk): that info reports the instance without them, and the next one has them.
    DetailedInfoItem item;
    ASSERT_TRUE(eventually(
        [&]
        {
            item = info_of_instance();
            return item.instance_info().ipv4_size() > 0;
        },
        120s, 1s));
    EXPECT_EQ(item.instance_status().status(), InstanceStatus::RUNNING);
    ASSERT_GT(item.instance_info().ipv4_size(), 0);
    EXPECT_FALSE(item.instance_info().image_release().empty());
    EXPECT_EQ(item.instance_info().id(), index->release_image_id());
    EXPECT_FALSE(item.instance_info().load().empty());
    EXPECT_FALSE(item.instance_info().memory_usage().empty());
    EXPECT_FALSE(item.memory_total().empty());
    // Byte counts the guest measured: a command that failed in the guest would give "0".
    for (const auto& bytes : {item.instance_info().disk_usage(), item.disk_total()})
    {
        EXPECT_FALSE(bytes.empty());
        EXPECT_GT(std::strtoull(bytes.c_str(), nullptr, 10), 0u) << bytes;
    }

    // ssh_info gives what a client needs; the client's exec uses it, and the key is not logged.
    SSHInfoRequest ssh_request;
    ssh_request.add_instance_name(instance_name);
    const auto [ssh_replies, ssh_status] = call<SSHInfoReply>(
        [this](grpc::ClientContext* c) { return stub->ssh_info(c); }, ssh_request);
    ASSERT_TRUE(ssh_status.ok()) << ssh_status.error_message();
    ASSERT_EQ(ssh_replies.size(), 1u);
    const auto ssh = ssh_replies[0].ssh_info().at(instance_name);
    EXPECT_EQ(ssh.host(), item.instance_info().ipv4(0));
    EXPECT_EQ(ssh.port(), 22);
    EXPECT_FALSE(ssh.priv_key_base64().empty());
    const auto exec = daemon->run_client({"exec", instance_name, "--", "hostname"});
    EXPECT_EQ(exec.exit_code, 0) << exec.error;
    EXPECT_EQ(exec.output, std::string{instance_name} + "\n");
    const auto key_line = ssh.priv_key_base64().substr(40, 40);
    EXPECT_THAT(daemon->log(), Not(HasSubstr(key_line)));

    // Stop, start, suspend, start, restart. Another client is answered while the guest powers
    // off: the stop waits for it away from the requests of others.
    StopRequest stop;
    *stop.mutable_instance_names() = names();
    auto stopping = std::async(
        std::launch::async,
        [this, &stop] {
            return call<StopReply>([this](grpc::ClientContext* c) { return stub->stop(c); }, stop);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    const auto asked = std::chrono::steady_clock::now();
    const auto [version_replies, versioned] = call<VersionReply>(
        [this](grpc::ClientContext* c) { return stub->version(c); }, VersionRequest{});
    EXPECT_TRUE(versioned.ok()) << versioned.error_message();
    const bool stop_under_way =
        stopping.wait_for(std::chrono::seconds{0}) != std::future_status::ready;
    std::cerr << "version during stop: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - asked)
                     .count()
              << " ms, stop still under way: " << stop_under_way << "\n";
    EXPECT_TRUE(stop_under_way) << "version was answered only once the stop was over";
    const auto [stop_replies, stopped] = stopping.get();
    ASSERT_TRUE(stopped.ok()) << stopped.error_message();
    EXPECT_EQ(status_of_instance(), InstanceStatus::STOPPED);

    StartRequest start;
    *start.mutable_instance_names() = names();
    start.set_timeout(readiness_seconds);
    const auto [start_replies, started] =
        call<StartReply>([this](grpc::ClientContext* c) { return stub->start(c); }, start);
    ASSERT_TRUE(started.ok()) << started.error_message();
    EXPECT_EQ(status_of_instance(), InstanceStatus::RUNNING);

    SuspendRequest suspend;
    *suspend.mutable_instance_names() = names();
    const auto [suspend_replies, suspended] =
        call<SuspendReply>([this](grpc::ClientContext* c) { return stub->suspend(c); }, suspend);
    ASSERT_TRUE(suspended.ok()) << suspended.error_message();
    EXPECT_EQ(status_of_instance(), InstanceStatus::SUSPENDED);

    const auto [resume_replies, resumed] =
        call<StartReply>([this](grpc::ClientContext* c) { return stub->start(c); }, start);
    ASSERT_TRUE(resumed.ok()) << resumed.error_message();
    EXPECT_EQ(status_of_instance(), InstanceStatus::RUNNING);

    RestartRequest restart;
    *restart.mutable_instance_names() = names();
    restart.set_timeout(readiness_seconds);
    const auto [restart_replies, restarted] =
        call<RestartReply>([this](grpc::ClientContext* c) { return stub->restart(c); }, restart);
    ASSERT_TRUE(restarted.ok()) << restarted.error_message();
    EXPECT_EQ(status_of_instance(), InstanceStatus::RUNNING);
    const auto again = daemon->run_client({"exec", instance_name, "--", "cat", "/proc/uptime"});
    EXPECT_EQ(again.exit_code, 0) << again.error;

    // What a purge must remove: the instance folder, the compute service's records, the image
    // records; all of them name the instance now.
    const auto storage_traces = traces_of(daemon->storage(), instance_name);
    ASSERT_THAT(storage_traces,
                Contains(::testing::Truly([](const fs::path& path)
                                          { return path.filename() == instance_name; })));
    // The compute service keeps the logs of systems that are gone, and the access grants of an
    // identifier outlive its systems as grants on files do: neither is a record of the instance.
    const std::vector<std::string> not_records{"logs", "grants"};
    ASSERT_FALSE(traces_of(daemon->folder() / "compute", instance_name, not_records).empty());

    DeleteRequest purge;
    purge.add_instance_snapshot_pairs()->set_instance_name(instance_name);
    purge.set_purge(true);
    const auto [delete_replies, deleted] =
        call<DeleteReply>([this](grpc::ClientContext* c) { return stub->delet(c); }, purge);
    ASSERT_TRUE(deleted.ok()) << deleted.error_message();
    ASSERT_FALSE(delete_replies.empty());
    EXPECT_THAT(delete_replies.back().purged_instances(), Contains(instance_name));

    EXPECT_THAT(traces_of(daemon->storage(), instance_name), ::testing::IsEmpty());
    EXPECT_THAT(traces_of(daemon->folder() / "compute", instance_name, not_records),
                ::testing::IsEmpty());

    InfoRequest gone;
    gone.add_instance_snapshot_pairs()->set_instance_name(instance_name);
    const auto [gone_replies, gone_status] =
        call<InfoReply>([this](grpc::ClientContext* c) { return stub->info(c); }, gone);
    EXPECT_EQ(gone_status.error_code(), grpc::StatusCode::NOT_FOUND);
}
// What a user types: the client launches the instance, runs a command in it, lists it and
// purges it.
TEST_F(DaemonInstanceLifecycle, theClientLaunchesExecsAndPurges)
{
    const auto launched = daemon->run_client({"launch", "default", "--name", "e2e-two"});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;

    const auto exec = daemon->run_client({"exec", "e2e-two", "--", "cat", "/etc/hostname"});
    EXPECT_EQ(exec.exit_code, 0) << exec.error;
    EXPECT_EQ(exec.output, "e2e-two\n");

    const auto listed = daemon->run_client({"list", "--format", "csv"});
    EXPECT_EQ(listed.exit_code, 0) << listed.error;
    EXPECT_THAT(listed.output, HasSubstr("e2e-two,Running"));

    const auto purged = daemon->run_client({"delete", "--purge", "e2e-two"});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
    const auto after = daemon->run_client({"info", "e2e-two"});
    EXPECT_NE(after.exit_code, 0);
    EXPECT_THAT(after.error, HasSubstr("instance \"e2e-two\" does not exist"));
}
} // namespace
} // namespace kestrovia::test
