// The kestrovia program's exec, shell and transfer in an instance that the real daemon launched
// over the Linux compute service from the test guest (its images served from a local index):
// the client asks the daemon for the instance's SSH details and reaches the guest with them.
//
// One launch serves all the checks: under TCG a launch costs a minute or more.
#include "e2e/client_process.h"
#include "support/daemon_fixture.h"
#include "support/directory_tree.h"
#include "support/file_text.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
constexpr auto instance = "t1";

class DaemonInstanceAccess : public Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        index.emplace(server);

        daemon.emplace(guest_daemon_options(*index));
        write_guest_daemon_settings(*daemon, *index);
        daemon->start();
        fs::create_directories(local);
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail(20000);
    }

    ProgramResult kestrovia(const std::vector<std::string>& arguments,
                            const std::string& input = {}) const
    {
        return daemon->run_client(arguments, input, std::chrono::seconds{900});
    }

    // The client's environment as a prefix of a shell command line.
    std::string env_prefix() const
    {
        std::string prefix = "env";
        for (const auto& [name, value] : daemon->client_environment())
            prefix += " '" + name + "=" + value + "'";
        return prefix;
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
    TempDir dir;
    const fs::path local = dir / "local";
};

TEST_F(DaemonInstanceAccess, ExecShellAndTransferReachALaunchedInstance)
{
    const auto launch =
        kestrovia({"launch", "--name", instance, "--memory", "1G", "--timeout", "600", "default"});
    ASSERT_EQ(launch.exit_code, 0) << launch.output << launch.error;

    {
        SCOPED_TRACE("exec");
        const auto result =
            kestrovia({"exec", instance, "--", "sh", "-c", "echo out; echo err >&2; exit 7"});
        EXPECT_EQ(result.exit_code, 7);
        EXPECT_EQ(result.output, "out\n");
        EXPECT_EQ(result.error, "err\n");

        // Folders whose names hold a separator or a substitution are only folders.
        for (const std::string name : {"a;echo INJECTED", "$(echo INJECTED)", "b`echo INJECTED`"})
        {
            SCOPED_TRACE(name);
            const auto folder = "/tmp/names/" + name;
            const auto made = kestrovia({"exec", instance, "--", "mkdir", "-p", folder});
            ASSERT_EQ(made.exit_code, 0) << made.error;
            const auto in_folder = kestrovia({"exec", instance, "-d", folder, "--", "pwd"});
            EXPECT_EQ(in_folder.exit_code, 0);
            EXPECT_EQ(in_folder.output, folder + "\n");
            EXPECT_EQ(in_folder.error, "");
        }
    }

    {
        SCOPED_TRACE("shell");
        expect_a_shell_on_a_terminal(dir.path(), env_prefix(), client_program().c_str(), instance);
    }

    {
        SCOPED_TRACE("transfer");
        const auto content = random_bytes(64 << 20, 17);
        write_text(local / "big.bin", content);
        const auto in = [](const std::string& path) { return std::string{instance} + ":" + path; };
        auto result = kestrovia({"transfer", (local / "big.bin").string(), in("big.bin")});
        ASSERT_EQ(result.exit_code, 0) << result.error;
        result = kestrovia({"transfer", in("big.bin"), (local / "back.bin").string()});
        ASSERT_EQ(result.exit_code, 0) << result.error;
        EXPECT_TRUE(read_text(local / "back.bin") == content);

        const auto tree = local / "tree";
        fs::create_directories(tree / "a/b/c");
        write_text(tree / "a/b/c/deep.txt", "deep");
        write_text(tree / "a/top.txt", "top");
        fs::create_symlink("b/c/deep.txt", tree / "a/link");
        result = kestrovia({"transfer", "-r", tree.string(), in("")});
        ASSERT_EQ(result.exit_code, 0) << result.error;
        result = kestrovia({"transfer", "-r", in("tree"), (local / "back").string()});
        ASSERT_EQ(result.exit_code, 0) << result.error;
        EXPECT_EQ(describe_tree(local / "back"), describe_tree(tree));

        const auto missing = kestrovia({"transfer", in("missing"), (local / "back.bin").string()});
        EXPECT_EQ(missing.exit_code, 2);
        EXPECT_THAT(missing.error, HasSubstr("[error] [sftp] cannot open remote file missing"));
        EXPECT_TRUE(read_text(local / "back.bin") == content);

        const auto not_a_folder = kestrovia({"transfer", (tree / "a/top.txt").string(),
                                             (tree / "a/b/c/deep.txt").string(), in("big.bin")});
        EXPECT_EQ(not_a_folder.exit_code, 2);
        EXPECT_EQ(not_a_folder.error, "Target \"big.bin\" is not a directory\n");
    }
}
} // namespace
} // namespace kestrovia::test
