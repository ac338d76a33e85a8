// The instance base against a real OpenSSH server on 127.0.0.1. The server runs in a mount
// namespace of its own with an empty /var/lib, so that the first-boot agent's marker can be
// made where the instance looks for it without touching the host's /var/lib.
#include "fake_backend.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace testing;
using namespace std::chrono_literals;
using kestrovia::logging::Level;
namespace fs = std::filesystem;

namespace kestrovia::test
{
namespace
{
using State = VirtualMachine::State;

// A stand-in for the guest's `ip` that prints what an instance with three interfaces prints, and
// fails for any other arguments than those the instance passes.
constexpr auto fake_ip = R"(#!/bin/sh
[ "$*" = "-brief -family inet address show scope global" ] || exit 2
echo 'eth0             UP             10.0.0.5/24 10.0.0.6/24 '
echo 'eth1             UP             192.168.64.2/24 metric 100'
echo 'eth2             DOWN           '
)";

SshdServer::Options namespaced_server(const fs::path& bin)
{
    SshdServer::Options options;
    options.launcher = {"/usr/bin/unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "--",
                        "/bin/sh",
                        "-c",
                        "mount -t tmpfs -o mode=0755 kestrovia-test /var/lib && "
                        "mkdir -p /var/lib/bootquill/instance && exec \"$@\"",
                        "sh"};
    options.extra_config = {"SetEnv PATH=" + bin.string() + ":/usr/bin:/bin"};
    return options;
}

class BaseVirtualMachineSSHTest : public Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a mount namespace for the server needs root";
        write_text(bin / "ip", fake_ip);
        fs::permissions(bin / "ip", fs::perms::owner_all);
        sshd.emplace(namespaced_server(bin.path()));
        keys.emplace(sshd->client_private_key());
        zone = make_zone();
        vm.emplace("vm1", desc, *keys, *zone, QDir{QString::fromStdString(instance_dir.path())});
        vm->host = sshd->host();
        vm->port = sshd->port();
        vm->user = sshd->user();
    }

    // The marker as the server's processes see it.
    fs::path marker() const
    {
        return fs::path{"/proc"} / std::to_string(sshd->process_id()) / "root" /
               fs::path{BaseVirtualMachine::boot_finished_marker}.relative_path();
    }

    TempDir bin;
    TempDir instance_dir;
    std::optional<SshdServer> sshd;
    std::optional<SSHClientKeyProvider> keys;
    VirtualMachineDescription desc;
    std::unique_ptr<NiceMock<MockAvailabilityZone>> zone;
    std::optional<FakeVirtualMachine> vm;
};

TEST_F(BaseVirtualMachineSSHTest, waits_for_ssh_and_then_for_the_first_boot_agent_to_finish)
{
    vm->change_state(State::starting);
    vm->wait_until_ssh_up(60s);
    EXPECT_EQ(vm->state(), State::running);
    EXPECT_EQ(vm->state_updates, 1);

    // The guest's host key is pinned in the instance's directory at the first connection.
    const auto pinned = KnownHostKey{instance_dir / KnownHostKey::file_name}.recorded();
    ASSERT_TRUE(pinned);
    EXPECT_THAT(sshd->host_public_key(), StartsWith(pinned->type + " " + pinned->base64));

    ASSERT_FALSE(fs::exists(marker()));
    std::atomic<bool> marker_made{false};
    auto waited = std::async(std::launch::async,
                             [&]
                             {
                                 vm->wait_for_initialization(120s);
                                 return marker_made.load();
                             });
    // Long enough for at least one attempt that finds no marker.
    EXPECT_EQ(waited.wait_for(1500ms), std::future_status::timeout);
    marker_made = true;
    write_text(marker(), "");
    EXPECT_TRUE(waited.get());

    // Once the marker is there, the wait returns at its first attempt.
    const auto start = std::chrono::steady_clock::now();
    vm->wait_for_initialization(120s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(vm->ssh_exec("echo ready", false), "ready");
}

TEST_F(BaseVirtualMachineSSHTest, a_session_broken_between_two_commands_is_renewed_once)
{
    vm->wait_until_ssh_up(60s);
    EXPECT_EQ(vm->ssh_exec("echo one", false), "one");

    ScopedCapturingLogger logger;
    sshd->kill_with_connections();
    sshd->start();
    EXPECT_EQ(vm->ssh_exec("echo two", false), "two");

    // The command found the session broken: the line carries what went wrong.
    EXPECT_THAT(logger->messages(Level::info),
                ElementsAre(StartsWith("SSH session disconnected: ")));
    EXPECT_TRUE(logger->contains(Level::info, "vm1", "SSH session disconnected"));
    EXPECT_THAT(logger->messages(Level::debug),
                Contains(StrEq("Renewing cached SSH session")).Times(1));

    // The renewed session serves the next commands without another renewal.
    EXPECT_EQ(vm->ssh_exec("echo three", false), "three");
    EXPECT_THAT(logger->messages(Level::info), SizeIs(1));
}

TEST_F(BaseVirtualMachineSSHTest, a_renewal_that_cannot_connect_propagates_its_failure)
{
    vm->wait_until_ssh_up(60s);

    ScopedCapturingLogger logger;
    sshd->kill_with_connections();
    EXPECT_THAT([&] { vm->ssh_exec("echo lost", false); },
                ThrowsMessage<SSHException>(StartsWith("ssh connection failed")));
    EXPECT_THAT(logger->messages(Level::info), ElementsAre(StartsWith("SSH session disconnected")));
}

TEST_F(BaseVirtualMachineSSHTest, a_command_that_fails_again_on_the_renewed_session_is_not_retried)
{
    vm->wait_until_ssh_up(60s);

    ScopedCapturingLogger logger;
    sshd->kill_with_connections();
    sshd->start();
    int failed_after_renewal = 0;
    vm->before_exec = [&]
    {
        if (!logger->contains("Renewing cached SSH session"))
            return;
        ++failed_after_renewal;
        throw SSHException{"second failure"};
    };
    EXPECT_THAT([&] { vm->ssh_exec("echo lost", false); },
                ThrowsMessage<SSHException>(StrEq("second failure")));
    EXPECT_EQ(failed_after_renewal, 1);
    EXPECT_THAT(logger->messages(Level::info), SizeIs(1));
}

TEST_F(BaseVirtualMachineSSHTest, a_failure_on_a_connected_session_is_not_retried)
{
    vm->wait_until_ssh_up(60s);

    ScopedCapturingLogger logger;
    int execs = 0;
    vm->before_exec = [&]
    {
        if (++execs == 1)
            throw SSHException{"channel refused"};
    };
    EXPECT_THAT([&] { vm->ssh_exec("true", false); },
                ThrowsMessage<SSHException>(StrEq("channel refused")));
    EXPECT_EQ(execs, 1);
    EXPECT_TRUE(logger->messages(Level::info).empty());
    EXPECT_EQ(vm->ssh_exec("echo still", false), "still");
}

TEST_F(BaseVirtualMachineSSHTest, a_command_in_flight_keeps_its_session_when_the_cache_drops_it)
{
    vm->wait_until_ssh_up(60s);
    auto process = vm->ssh_exec_process("sleep 1; echo finished", false);
    vm->drop_ssh_session();
    EXPECT_EQ(process->exit_status(30s), 0);
    EXPECT_EQ(process->read_stdout(), "finished\n");

    // The next command connects anew.
    EXPECT_EQ(vm->ssh_exec("echo again", false), "again");
}

TEST_F(BaseVirtualMachineSSHTest, lists_every_global_address_of_every_interface)
{
    vm->wait_until_ssh_up(60s);
    EXPECT_THAT(vm->get_all_ipv4(), ElementsAre(IPAddress{"10.0.0.5"}, IPAddress{"10.0.0.6"},
                                                IPAddress{"192.168.64.2"}));

    // A command that fails is logged and costs only the list.
    write_text(bin / "ip", "#!/bin/sh\necho 'no such device' >&2\nexit 1\n");
    ScopedCapturingLogger logger;
    EXPECT_TRUE(vm->get_all_ipv4().empty());
    EXPECT_TRUE(
        logger->contains(Level::debug, "vm1", "Error getting extra IP addresses: no such device"));
}

TEST_F(BaseVirtualMachineSSHTest, a_guest_that_shows_another_host_key_is_not_trusted)
{
    vm->wait_until_ssh_up(60s);
    sshd->restart(/*new_host_key=*/true);

    ScopedCapturingLogger logger;
    EXPECT_THAT([&] { vm->wait_until_ssh_up(2s); },
                ThrowsMessage<std::runtime_error>(StrEq("vm1: timed out waiting for response")));
    EXPECT_EQ(vm->state(), State::unknown);
    EXPECT_TRUE(logger->contains(Level::trace, "vm1", "has changed"));
}
} // namespace
} // namespace kestrovia::test
