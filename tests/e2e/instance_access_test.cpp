// The kestrovia program's shell, exec and transfer as a user runs them, against a fake daemon
// whose ssh_info hands out a real OpenSSH server on 127.0.0.1: exit codes and both output
// streams of a process, an interactive shell on a pseudo-terminal of tmux, a stopped instance
// started by the program's own start command, and files copied through the program byte for byte.
#include "e2e/instance_folders.h"
#include "support/directory_tree.h"
#include "support/file_text.h"

#include <QProcess>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
class InstanceAccessTest : public InstanceFoldersTest
{
protected:
    InstanceAccessTest() { service.on_info = answer_info_without_mounts(); }

    ProgramRun kestrovia(const QStringList& arguments, const std::string& input = {})
    {
        return run(KESTROVIA_CLIENT, arguments, input);
    }

    // The program started by `script` of a shell, with the program as $0, the host's folder as
    // $1 and the instance's as $2.
    ProgramRun kestrovia_via_shell(const std::string& script)
    {
        return run("/bin/sh", {"-c", QString::fromStdString(script), KESTROVIA_CLIENT,
                               QString::fromStdString(local.string()),
                               QString::fromStdString(remote.string())});
    }
};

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

// Names that are not UTF-8 (a Latin-1 "caf\xe9", a lone 0xff), with a line feed, a space and a
// leading dash, reach the far side byte for byte: the program is started by a shell, which gives
// it those bytes as a user's shell would.
TEST_F(InstanceAccessTest, NamesAndWordsThatAreNotUtf8ArriveByteForByte)
{
    const auto through_shell = [&](const std::string& script)
    {
        return kestrovia_via_shell("latin=$(printf 'caf\\351\\n -x'); lone=$(printf '\\377 y'); " +
                                   script);
    };
    const std::string latin = "caf\xe9\n -x";
    const std::string lone = "\xff y";
    write_text(local / latin, "up");
    write_text(remote / lone, "down");

    auto result = through_shell("exec \"$0\" transfer \"$1/$latin\" \"t1:$2/\"");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_text(remote / latin), "up");
    result = through_shell("exec \"$0\" transfer \"t1:$2/$lone\" \"$1/$lone\"");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_text(local / lone), "down");
    EXPECT_EQ(describe_tree(local), describe_tree(remote));

    result = through_shell("exec \"$0\" exec t1 -- printf '%s|' \"$latin\" \"$lone\"");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, latin + "|" + lone + "|");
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

// OpenSSH's client configuration of the user and of the host, each sending every session
// through a program of its own to a closed port, with the library's debug output: the program's
// sessions take none of it. The host's file is replaced in a mount namespace of the run's own.
TEST_F(InstanceAccessTest, ExecAndTransferTakeNothingFromTheSshConfigurationOfTheUserOrTheHost)
{
    const auto marker = dir / "proxy-ran";
    const auto config = "Host *\n"
                        "    ProxyCommand /bin/sh -c 'touch " +
                        marker.string() +
                        "'\n"
                        "    Port 1\n"
                        "    LogLevel DEBUG3\n";
    const fs::path home = environment.value("HOME").toStdString();
    const fs::path config_home = environment.value("XDG_CONFIG_HOME").toStdString();
    for (const auto& folder : {home / ".ssh", config_home / "kestrovia" / "ssh"})
    {
        fs::create_directories(folder);
        write_text(folder / "config", config);
    }
    write_text(dir / "ssh_config", config);
    const auto with_host_config = [&](const QStringList& arguments)
    {
        return run("/usr/bin/unshare",
                   QStringList{"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                               "mount --bind \"$1\" /etc/ssh/ssh_config && shift && exec \"$0\" "
                               "\"$@\"",
                               KESTROVIA_CLIENT, host(dir / "ssh_config")} +
                       arguments);
    };

    const auto exec =
        with_host_config({"exec", "t1", "--", "sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(exec.exit_code, 3) << exec.err;
    EXPECT_EQ(exec.out, "out\n");
    EXPECT_EQ(exec.err, "err\n");

    write_text(local / "up.txt", "up");
    const auto transfer = with_host_config({"transfer", host(local / "up.txt"), in("t1", remote)});
    EXPECT_EQ(transfer.exit_code, 0) << transfer.err;
    EXPECT_EQ(transfer.err, "");
    EXPECT_EQ(read_text(remote / "up.txt"), "up");

    EXPECT_FALSE(fs::exists(marker));
}

// A transfer killed part of the way: the server's streams stop after 2 MiB, as a link that hangs
// would stop them, so the copy is surely under way, and incomplete, when the program is killed.
struct InterruptedCopy
{
    std::string name;
    enum Kind
    {
        upload,
        upload_from_stdin,
        download
    } kind;
    bool target_exists;
};

void PrintTo(const InterruptedCopy& copy, std::ostream* out)
{
    *out << copy.name;
}

class InterruptedTransferTest : public InstanceFoldersTest,
                                public WithParamInterface<InterruptedCopy>
{
protected:
    InterruptedTransferTest()
        : InstanceFoldersTest{{.sftp = SshdServer::SftpSubsystem::openssh_server,
                               .sftp_requests_cut_after = 2 << 20,
                               .sftp_replies_cut_after = 2 << 20}}
    {
    }

    // Everything in a folder but the source, in bytes.
    static std::uintmax_t bytes_beside(const fs::path& folder)
    {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator{folder})
            if (entry.path().filename() != "source" && entry.is_regular_file())
                total += entry.file_size();
        return total;
    }
};

TEST_P(InterruptedTransferTest, LeavesNoPartialFileUnderTheTargetsName)
{
    const auto& copy = GetParam();
    const auto content = random_bytes(16 << 20, 99);
    const bool down = copy.kind == InterruptedCopy::download;
    const auto target = (down ? local : remote) / "target";
    write_text((down ? remote : local) / "source", content);
    if (copy.target_exists)
        write_text(target, "old");

    QStringList arguments{"transfer"};
    if (copy.kind == InterruptedCopy::upload_from_stdin)
        arguments << "-" << in("t1", target);
    else if (down)
        arguments << in("t1", remote / "source") << host(target);
    else
        arguments << host(local / "source") << in("t1", target);
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(KESTROVIA_CLIENT, arguments);
    ASSERT_TRUE(client.waitForStarted(60000));
    if (copy.kind == InterruptedCopy::upload_from_stdin)
        client.write(content.data(), static_cast<qint64>(content.size()));

    // The copy's data arrives beside the source; then the program is killed.
    const auto before = copy.target_exists ? std::uintmax_t{3} : 0;
    EXPECT_TRUE(eventually(
        [&]
        {
            client.waitForBytesWritten(10);
            return bytes_beside(target.parent_path()) > before;
        }))
        << client.readAllStandardError().toStdString() << sshd.log();
    client.kill();
    ASSERT_TRUE(client.waitForFinished(60000));

    if (copy.target_exists)
    {
        EXPECT_EQ(read_text(target), "old");
    }
    else
    {
        EXPECT_FALSE(fs::exists(target));
    }
    // What came of the copy is a hidden file beside the target.
    for (const auto& entry : fs::directory_iterator{target.parent_path()})
    {
        if (const auto name = entry.path().filename().string();
            name != "source" && name != "target")
        {
            EXPECT_EQ(name.front(), '.') << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, InterruptedTransferTest,
    Values(InterruptedCopy{"UploadToANewFile", InterruptedCopy::upload, false},
           InterruptedCopy{"UploadOverAFile", InterruptedCopy::upload, true},
           InterruptedCopy{"StandardInputOverAFile", InterruptedCopy::upload_from_stdin, true},
           InterruptedCopy{"DownloadToANewFile", InterruptedCopy::download, false},
           InterruptedCopy{"DownloadOverAFile", InterruptedCopy::download, true}),
    [](const auto& info) { return info.param.name; });
// A transfer interrupted as a user interrupts it (Ctrl-C's SIGINT, a hang-up, a kill's
// SIGTERM) while its data flows: the copy stops, removes what it wrote beside the target, and
// the program ends by the signal. An input that ends with the interruption is not taken for
// whole.
struct SignalledCopy
{
    std::string name;
    InterruptedCopy::Kind kind;
    int signal_number;
};

void PrintTo(const SignalledCopy& copy, std::ostream* out)
{
    *out << copy.name;
}

class SignalledTransferTest : public InstanceFoldersTest, public WithParamInterface<SignalledCopy>
{
protected:
    static std::vector<std::string> names_in(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{folder})
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_P(SignalledTransferTest, RemovesWhatItWroteAndEndsByTheSignal)
{
    const auto& copy = GetParam();
    const bool down = copy.kind == InterruptedCopy::download;
    const bool piped = copy.kind == InterruptedCopy::upload_from_stdin;
    const auto content = random_bytes(piped ? 8 << 20 : 256 << 20, 5);
    const auto target = (down ? local : remote) / "target";
    if (!piped)
        write_text((down ? remote : local) / "source", content);
    write_text(target, "old");

    QStringList arguments{"transfer"};
    if (piped)
        arguments << "-" << in("t1", target);
    else if (down)
        arguments << in("t1", remote / "source") << host(target);
    else
        arguments << host(local / "source") << in("t1", target);
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(KESTROVIA_CLIENT, arguments);
    ASSERT_TRUE(client.waitForStarted(60000));
    if (piped)
        client.write(content.data(), static_cast<qint64>(content.size()));

    // Once the copy's data arrives beside the target, the signal comes.
    const auto folder = target.parent_path();
    const auto copied = [&]
    {
        for (const auto& entry : fs::directory_iterator{folder})
            if (entry.path().filename().string().ends_with(".part") && entry.file_size() > 0)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(
        [&]
        {
            client.waitForBytesWritten(10);
            return copied();
        }))
        << client.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(client.processId()), copy.signal_number);
    if (piped)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        client.closeWriteChannel();
    }
    ASSERT_TRUE(client.waitForFinished(60000));

    EXPECT_EQ(client.exitStatus(), QProcess::CrashExit);
    const auto errors = client.readAllStandardError().toStdString();
    EXPECT_THAT(errors, HasSubstr("interrupted")) << errors;
    EXPECT_EQ(read_text(target), "old");
    // The source lies on the other side.
    EXPECT_THAT(names_in(folder), ElementsAre("target")) << errors;
}

// A hang-up that the program was started to ignore (nohup) stays ignored: the copy goes on.
TEST_F(SignalledTransferTest, AnIgnoredHangUpLeavesTheCopyToFinish)
{
    const auto content = random_bytes(256 << 20, 6);
    write_text(remote / "source", content);
    const auto target = local / "target";
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" transfer \"$1\" \"$2\"",
                             KESTROVIA_CLIENT, in("t1", remote / "source"), host(target)});
    ASSERT_TRUE(client.waitForStarted(60000));
    ASSERT_TRUE(eventually(
        [&]
        {
            for (const auto& entry : fs::directory_iterator{local})
                if (entry.path().filename().string().ends_with(".part") && entry.file_size() > 0)
                    return true;
            return false;
        }));
    ::kill(static_cast<pid_t>(client.processId()), SIGHUP);
    ASSERT_TRUE(client.waitForFinished(120000));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    EXPECT_TRUE(read_text(target) == content);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, SignalledTransferTest,
    Values(SignalledCopy{"UploadOnSigint", InterruptedCopy::upload, SIGINT},
           SignalledCopy{"PipedUploadOnSigint", InterruptedCopy::upload_from_stdin, SIGINT},
           SignalledCopy{"DownloadOnSigterm", InterruptedCopy::download, SIGTERM},
           SignalledCopy{"DownloadOnSighup", InterruptedCopy::download, SIGHUP}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace kestrovia::test
