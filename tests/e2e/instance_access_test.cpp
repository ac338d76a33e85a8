// The kestrovia program's shell, exec and transfer as a user runs them, against a fake daemon
// whose ssh_info hands out a real OpenSSH server on 127.0.0.1: exit codes and both output
// streams of a process, an interactive shell on a pseudo-terminal of tmux, a stopped instance
// started by the program's own start command, and files copied through the program byte for byte.
#include "e2e/client_process.h"
#include "support/directory_tree.h"
#include "support/file_text.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
class InstanceAccessTest : public ClientProcessTest
{
protected:
    InstanceAccessTest()
    {
        service.on_ssh_info = answer_with(sshd);
        // No mounts: exec runs in the login folder unless told otherwise.
        service.on_info = [](auto* stream)
        {
            InfoRequest request;
            stream->Read(&request);
            InfoReply reply;
            reply.add_details()->set_name(request.instance_snapshot_pairs(0).instance_name());
            stream->Write(reply);
            return grpc::Status::OK;
        };
        fs::create_directories(local);
        fs::create_directories(remote);
    }

    ProgramRun kestrovia(const QStringList& arguments, const std::string& input = {})
    {
        return run(KESTROVIA_CLIENT, arguments, input);
    }

    SshdServer sshd;
    const fs::path local = dir / "local";
    // The instance's side, on this machine too.
    const fs::path remote = sshd.directory() / "remote";
};

QString in(const std::string& instance, const fs::path& path)
{
    return QString::fromStdString(instance + ":" + path.string());
}

QString host(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

TEST_F(InstanceAccessTest, ExecPrintsBothStreamsAndExitsWithTheRemoteStatus)
{
    const auto result =
        kestrovia({"exec", "t1", "--", "sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");

    // A folder whose name holds a command separator or a substitution is only a folder.
    for (const std::string name : {"a;echo INJECTED", "$(echo INJECTED)", "b`echo INJECTED`"})
    {
        SCOPED_TRACE(name);
        const auto folder = local / name;
        fs::create_directories(folder);
        const auto in_folder = kestrovia({"exec", "t1", "-d", host(folder), "--", "pwd"});
        EXPECT_EQ(in_folder.exit_code, 0);
        EXPECT_EQ(in_folder.out, folder.string() + "\n");
        EXPECT_EQ(in_folder.err, "");
    }

    const auto refused = kestrovia({"exec", "t1", "ls", "-l"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("kestrovia exec <instance> -- <command> <arguments>\n"));
}

TEST_F(InstanceAccessTest, AStoppedInstanceIsStartedByTheProgramsOwnStartAndThenReached)
{
    // The daemon's answer for an instance that is not running, until it has been started.
    std::mutex lock;
    std::vector<std::string> started;
    const auto reached = answer_with(sshd);
    service.on_ssh_info = [&](auto* stream)
    {
        {
            const std::lock_guard guard{lock};
            if (started.empty())
            {
                SSHInfoRequest request;
                stream->Read(&request);
                return grpc::Status{grpc::StatusCode::ABORTED, "instance \"t1\" is not running"};
            }
        }
        return reached(stream);
    };
    service.on_start = [&](auto* stream)
    {
        StartRequest request;
        stream->Read(&request);
        const std::lock_guard guard{lock};
        for (const auto& name : request.instance_names().instance_name())
            started.push_back(name);
        return grpc::Status::OK;
    };

    const auto exec = kestrovia({"exec", "t1", "--", "sh", "-c", "echo ran; exit 3"});
    EXPECT_EQ(exec.exit_code, 3) << exec.err;
    EXPECT_THAT(exec.out, EndsWith("ran\n"));
    EXPECT_THAT(started, ElementsAre("t1"));

    // The shell asks again after the start too; it runs here without a terminal.
    started.clear();
    const auto shell = kestrovia({"shell", "t1"}, "echo from-shell; exit 5\n");
    EXPECT_EQ(shell.exit_code, 5) << shell.err;
    EXPECT_THAT(shell.out, HasSubstr("from-shell\n"));
    EXPECT_THAT(started, ElementsAre("t1"));
}

TEST_F(InstanceAccessTest, AShellOnATerminalShowsAPromptRunsWhatIsTypedAndGivesTheTerminalBack)
{
    expect_a_shell_on_a_terminal(dir.path(), env_prefix(), KESTROVIA_CLIENT, "t1");
}

TEST_F(InstanceAccessTest, TransferRoundTripsABigFileAFolderAndTheStandardStreams)
{
    const auto content = random_bytes(64 << 20, 64);
    write_text(local / "big.bin", content);

    auto result = kestrovia({"transfer", host(local / "big.bin"), in("t1", remote)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(read_text(remote / "big.bin") == content);
    result = kestrovia({"transfer", in("t1", remote / "big.bin"), host(local / "back.bin")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(read_text(local / "back.bin") == content);

    // The same bytes through the program's standard input and output.
    result = kestrovia({"transfer", "-", in("t1", remote / "piped.bin")}, content);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(read_text(remote / "piped.bin") == content);
    result = kestrovia({"transfer", in("t1", remote / "piped.bin"), "-"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out == content);

    const auto tree = local / "tree";
    fs::create_directories(tree / "a/b/c");
    write_text(tree / "a/b/c/deep.txt", "deep");
    write_text(tree / "a/top.txt", "top");
    fs::create_symlink("b/c/deep.txt", tree / "a/link");
    result = kestrovia({"transfer", "-r", host(tree), in("t1", remote)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(describe_tree(remote / "tree"), describe_tree(tree));
    result = kestrovia({"transfer", "-r", in("t1", remote / "tree"), host(local / "back")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(describe_tree(local / "back"), describe_tree(tree));
}

TEST_F(InstanceAccessTest, TransferReportsAMissingSourceAndABadTarget)
{
    write_text(local / "a.txt", "a");
    write_text(remote / "file", "remote");

    const auto missing =
        kestrovia({"transfer", in("t1", remote / "missing"), host(local / "a.txt")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_THAT(missing.err, HasSubstr("[error] [sftp] cannot open remote file " +
                                       (remote / "missing").string()));
    EXPECT_EQ(read_text(local / "a.txt"), "a");

    const auto missing_local = kestrovia({"transfer", host(local / "nothing"), in("t1", remote)});
    EXPECT_EQ(missing_local.exit_code, 2);
    EXPECT_THAT(missing_local.err,
                HasSubstr("[error] [sftp] cannot access " + (local / "nothing").string() + ": "));

    const auto not_a_folder = kestrovia(
        {"transfer", host(local / "a.txt"), host(local / "a.txt"), in("t1", remote / "file")});
    EXPECT_EQ(not_a_folder.exit_code, 2);
    EXPECT_EQ(not_a_folder.err,
              "Target \"" + (remote / "file").string() + "\" is not a directory\n");
    EXPECT_EQ(read_text(remote / "file"), "remote");

    const auto no_instance = kestrovia({"transfer", host(local / "a.txt"), host(local / "b.txt")});
    EXPECT_EQ(no_instance.exit_code, 1);
    EXPECT_EQ(no_instance.err, "An instance name is needed for either source or destination\n");
}
} // namespace
} // namespace kestrovia::test
