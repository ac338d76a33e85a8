// The kestrovia program's exec, shell and transfer against the test guest booted under QEMU: the
// fake daemon's ssh_info hands out the guest's forwarded SSH port, its default user and the key
// its seed authorised, so every byte goes through the guest's own shell and SFTP server.
//
// One boot serves all the checks: under TCG a boot costs a minute or more.
#include "e2e/client_process.h"
#include "support/direct_guest.h"
#include "support/directory_tree.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/sshd_ssh_info.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
class GuestAccessTest : public ClientProcessTest
{
protected:
    void SetUp() override
    {
        if (auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        key = make_ssh_key(guest_dir.path());
        const auto seed = make_seed_iso(
            guest_dir.path(),
            {.instance_id = "t1", .hostname = "t1", .authorized_keys = {key.public_line}});
        guest.emplace(guest_dir, seed, "52:54:00:6b:76:22", "2G");
        guest->start();
        guest->wait_for_boot_finished(key.private_key);

        service.on_ssh_info = [this](auto* stream)
        {
            SSHInfoRequest request;
            stream->Read(&request);
            SSHInfoReply reply;
            for (const auto& name : request.instance_name())
            {
                auto& info = (*reply.mutable_ssh_info())[name];
                info.set_host(guest->address);
                info.set_port(guest->port);
                info.set_username(guest_default_user);
                info.set_priv_key_base64(read_text(key.private_key));
            }
            stream->Write(reply);
            return grpc::Status::OK;
        };
        service.on_info = answer_info_without_mounts();
        fs::create_directories(local);

        // On a loaded machine the guest's first logins after its boot can take longer than the
        // client's five seconds to connect, though the boot is over: the checks begin once the
        // guest answers the client at all.
        ASSERT_TRUE(eventually(
            [this] {
                return kestrovia({"exec", "t1", "--", "true"}).exit_code == 0;
            },
            std::chrono::minutes{3}, std::chrono::seconds{1}))
            << "the guest never answered the client";
    }

    ProgramRun kestrovia(const QStringList& arguments, const std::string& input = {})
    {
        return run(KESTROVIA_CLIENT, arguments, input);
    }

    TempDir guest_dir;
    SshKey key;
    std::optional<DirectGuest> guest;
    const fs::path local = dir / "local";
};

QString host(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

TEST_F(GuestAccessTest, ExecShellAndTransferWorkInTheBootedGuest)
{
    {
        SCOPED_TRACE("exec");
        const auto result =
            kestrovia({"exec", "t1", "--", "sh", "-c", "echo out; echo err >&2; exit 7"});
        EXPECT_EQ(result.exit_code, 7);
        EXPECT_EQ(result.out, "out\n");
        EXPECT_EQ(result.err, "err\n");

        // Folders of the guest whose names hold a separator or a substitution are only folders.
        for (const std::string name : {"a;echo INJECTED", "$(echo INJECTED)", "b`echo INJECTED`"})
        {
            SCOPED_TRACE(name);
            const auto folder = "/tmp/names/" + name;
            const auto made = kestrovia({"exec", "t1", "--", "mkdir", "-p", host(folder)});
            ASSERT_EQ(made.exit_code, 0) << made.err;
            const auto in_folder = kestrovia({"exec", "t1", "-d", host(folder), "--", "pwd"});
            EXPECT_EQ(in_folder.exit_code, 0);
            EXPECT_EQ(in_folder.out, folder + "\n");
            EXPECT_EQ(in_folder.err, "");
        }
    }

    {
        SCOPED_TRACE("shell");
        expect_a_shell_on_a_terminal(dir.path(), env_prefix(), KESTROVIA_CLIENT, "t1");
    }

    {
        SCOPED_TRACE("transfer");
        const auto content = random_bytes(64 << 20, 7);
        write_text(local / "big.bin", content);
        auto result = kestrovia({"transfer", host(local / "big.bin"), "t1:big.bin"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        result = kestrovia({"transfer", "t1:big.bin", host(local / "back.bin")});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(read_text(local / "back.bin") == content);

        const auto tree = local / "tree";
        fs::create_directories(tree / "a/b/c");
        write_text(tree / "a/b/c/deep.txt", "deep");
        write_text(tree / "a/top.txt", "top");
        fs::create_symlink("b/c/deep.txt", tree / "a/link");
        result = kestrovia({"transfer", "-r", host(tree), "t1:"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        result = kestrovia({"transfer", "-r", "t1:tree", host(local / "back")});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(describe_tree(local / "back"), describe_tree(tree));

        const auto missing = kestrovia({"transfer", "t1:missing", host(local / "back.bin")});
        EXPECT_EQ(missing.exit_code, 2);
        EXPECT_THAT(missing.err, HasSubstr("[error] [sftp] cannot open remote file missing"));
        EXPECT_TRUE(read_text(local / "back.bin") == content);

        const auto not_a_folder = kestrovia(
            {"transfer", host(tree / "a/top.txt"), host(tree / "a/b/c/deep.txt"), "t1:big.bin"});
        EXPECT_EQ(not_a_folder.exit_code, 2);
        EXPECT_EQ(not_a_folder.err, "Target \"big.bin\" is not a directory\n");
    }
}
} // namespace
} // namespace kestrovia::test
