#include "command_test.h"
#include "support/directory_tree.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
const std::string looked_up = "[daemon] looking up\n";

QString in(const std::string& instance, const fs::path& path)
{
    return QString::fromStdString(instance + ":" + path.string());
}

QString host(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

class TransferTest : public CommandTest
{
protected:
    TransferTest() { fs::create_directories(remote); }

    ReturnCodeVariant transfer(QStringList words, const std::string& input = {})
    {
        term = std::make_unique<PipeTerminal>();
        term->in_stream.str(input);
        words.prepend("transfer");
        return run(words, *term);
    }

    std::vector<std::string> sftp_errors() const
    {
        std::vector<std::string> found;
        for (const auto& line : log->snapshot())
            if (line.level == logging::Level::error && line.category == "sftp")
                found.push_back(line.message);
        return found;
    }

    TempDir local;
    // The instance's side, on this machine too.
    const fs::path remote = sshd.directory() / "remote";
    std::unique_ptr<PipeTerminal> term;
};

TEST_F(TransferTest, ArgumentsAreSplitIntoInstancesAndPathsAndCheckedBeforeAnyCall)
{
    empty_ssh_info = true;
    struct Case
    {
        QStringList words;
        ReturnCode code;
        std::string error;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {{"vm:a.txt", "."}, ReturnCode::Ok, "", {"vm"}},
        {{"a.txt", "b.txt", "vm:dir"}, ReturnCode::Ok, "", {"vm"}},
        {{"vm1:a", "vm2:b", "."}, ReturnCode::Ok, "", {"vm1", "vm2"}},
        {{"vm:a", "vm:b", "."}, ReturnCode::Ok, "", {"vm", "vm"}},
        {{"C:\\x", "vm:"}, ReturnCode::Ok, "", {"vm"}},
        {{":x", "vm:a:b"}, ReturnCode::Ok, "", {"vm"}},
        {{"-", "vm:notes.txt"}, ReturnCode::Ok, "", {"vm"}},
        {{"vm:notes.txt", "-"}, ReturnCode::Ok, "", {"vm"}},
        {{"-r", "-p", "vm:dir", "/tmp"}, ReturnCode::Ok, "", {"vm"}},
        {{"a"}, ReturnCode::CommandLineError, "Not enough arguments given\n", {}},
        {{"vm:a", "host.txt", "other:b"},
         ReturnCode::CommandLineError,
         "Cannot specify an instance name for both source and destination\n",
         {}},
        {{"C:/data", "vm:x"},
         ReturnCode::CommandLineError,
         "Cannot specify an instance name for both source and destination\n",
         {}},
        {{"a.txt", "b.txt"},
         ReturnCode::CommandLineError,
         "An instance name is needed for either source or destination\n",
         {}},
        {{"vm:a", "b.txt", "c"},
         ReturnCode::CommandLineError,
         "All sources must be from inside an instance\n",
         {}},
        {{"-", "-"}, ReturnCode::CommandLineError, "Only one '-' allowed\n", {}},
        {{"-", "-", "vm:x"}, ReturnCode::CommandLineError, "Only one '-' allowed\n", {}},
        {{"-", "a", "vm:b"},
         ReturnCode::CommandLineError,
         "Only two arguments allowed when using '-'\n",
         {}},
        {{"a", "-"}, ReturnCode::CommandLineError, "Source must be from inside an instance\n", {}},
        {{"-", "b"}, ReturnCode::CommandLineError, "Target must be inside an instance\n", {}},
    };
    for (const auto& [words, code, error, names] : cases)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        const auto calls = ssh_info_calls().size();
        EXPECT_EQ(transfer(words), ReturnCodeVariant{code});
        if (code == ReturnCode::Ok)
        {
            EXPECT_EQ(term->err(), looked_up);
            ASSERT_EQ(ssh_info_calls().size(), calls + 1);
            EXPECT_EQ(names_in(ssh_info_calls().back()), names);
        }
        else
        {
            EXPECT_EQ(term->err(), error);
            EXPECT_EQ(ssh_info_calls().size(), calls);
        }
    }

    // The other name of the command.
    term = std::make_unique<PipeTerminal>();
    EXPECT_EQ(run({"copy-files", "vm:a", "."}, *term), ReturnCodeVariant{ReturnCode::Ok});
}

TEST_F(TransferTest, ABigFileAndANestedFolderRoundTripByteForByte)
{
    const auto content = random_bytes(64 << 20, 22);
    write_text(local / "big.bin", content);

    ASSERT_EQ(transfer({host(local / "big.bin"), in("vm", remote)}),
              ReturnCodeVariant{ReturnCode::Ok})
        << term->err();
    EXPECT_TRUE(read_text(remote / "big.bin") == content);
    ASSERT_EQ(transfer({in("vm", remote / "big.bin"), host(local / "back.bin")}),
              ReturnCodeVariant{ReturnCode::Ok})
        << term->err();
    EXPECT_TRUE(read_text(local / "back.bin") == content);

    const auto tree = local / "tree";
    fs::create_directories(tree / "a/b/c");
    fs::create_directories(tree / "empty");
    write_text(tree / "top.txt", "top");
    write_text(tree / "a/b/c/deep.txt", "deep");
    write_text(tree / "a/b/mid.bin", std::string{"\0\1\2", 3});
    fs::create_symlink("../top.txt", tree / "a/link");
    fs::permissions(tree / "a/b", fs::perms(0750));

    // A trailing separator still names the folder.
    ASSERT_EQ(transfer({"-r", host(tree) + "/", in("vm", remote)}),
              ReturnCodeVariant{ReturnCode::Ok})
        << term->err();
    EXPECT_EQ(describe_tree(remote / "tree"), describe_tree(tree));
    fs::create_directories(local / "back");
    ASSERT_EQ(transfer({"--recursive", in("vm", remote / "tree"), host(local / "back")}),
              ReturnCodeVariant{ReturnCode::Ok})
        << term->err();
    EXPECT_EQ(describe_tree(local / "back/tree"), describe_tree(tree));
    EXPECT_THAT(sftp_errors(), IsEmpty());
}

TEST_F(TransferTest, SeveralSourcesNeedAFolderAsTheirTarget)
{
    write_text(local / "a.txt", "a");
    write_text(local / "b.txt", "b");
    write_text(remote / "file", "remote file");
    write_text(local / "file", "host file");

    EXPECT_EQ(transfer({host(local / "a.txt"), host(local / "b.txt"), in("vm", remote / "file")}),
              ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(term->err(),
              looked_up + "Target \"" + (remote / "file").string() + "\" is not a directory\n");
    EXPECT_EQ(read_text(remote / "file"), "remote file");

    write_text(remote / "a.txt", "a");
    EXPECT_EQ(
        transfer({in("vm", remote / "a.txt"), in("vm", remote / "file"), host(local / "file")}),
        ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(term->err(),
              looked_up + "Target \"" + (local / "file").string() + "\" is not a directory\n");
    EXPECT_EQ(read_text(local / "file"), "host file");

    EXPECT_EQ(
        transfer({in("vm", remote / "a.txt"), in("vm", remote / "file"), host(local / "missing")}),
        ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(term->err(), looked_up + "Cannot access \"" + (local / "missing").string() +
                               "\": No such file or directory\n");
    EXPECT_FALSE(fs::exists(local / "missing"));

    // The debug form of a path escapes what would confuse its reader.
    EXPECT_EQ(
        transfer({host(local / "a.txt"), host(local / "b.txt"), in("vm", remote / "file\"\\x")}),
        ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_THAT(term->err(), HasSubstr("file\\\"\\\\x\" is not a directory\n"));
}

TEST_F(TransferTest, ASourceThatCannotBeCopiedFailsAloneAndTheOthersAreCopied)
{
    write_text(local / "a.txt", "a");
    fs::create_directories(local / "folder");
    EXPECT_EQ(transfer({host(local / "missing"), host(local / "folder"), host(local / "a.txt"),
                        in("vm", remote)}),
              ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(read_text(remote / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(remote / "folder"));
    EXPECT_THAT(sftp_errors(),
                ElementsAre(StartsWith("cannot access " + (local / "missing").string() + ": "),
                            "omitting local directory " + (local / "folder").string() +
                                ": recursive mode not specified"));

    write_text(remote / "b.txt", "b");
    write_text(local / "kept", "kept");
    EXPECT_EQ(transfer({in("vm", remote / "missing"), host(local / "kept")}),
              ReturnCodeVariant{ReturnCode::CommandFail});
    // Nothing is truncated before the remote file is open.
    EXPECT_EQ(read_text(local / "kept"), "kept");
    EXPECT_EQ(
        transfer({in("vm", remote / "missing"), in("vm", remote / "b.txt"), host(local.path())}),
        ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(read_text(local / "b.txt"), "b");
    EXPECT_THAT(sftp_errors(),
                Contains(StartsWith("cannot open remote file " + (remote / "missing").string())));
}

TEST_F(TransferTest, MissingParentsAreMadeOnlyWhenAskedFor)
{
    write_text(local / "a.txt", "a");
    EXPECT_EQ(transfer({host(local / "a.txt"), in("vm", remote / "x/y/a.txt")}),
              ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_THAT(sftp_errors(), ElementsAre("remote target does not exist"));
    EXPECT_EQ(transfer({"-p", host(local / "a.txt"), in("vm", remote / "x/y/a.txt")}),
              ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(remote / "x/y/a.txt"), "a");

    EXPECT_EQ(transfer({"--parents", in("vm", remote / "x/y/a.txt"), host(local / "p/q/a.txt")}),
              ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(local / "p/q/a.txt"), "a");
}

TEST_F(TransferTest, RelativeInstancePathsStartInTheSessionsStartingFolder)
{
    const auto home = sshd.directory() / "home";
    write_text(local / "a.txt", "a");
    EXPECT_EQ(transfer({host(local / "a.txt"), "vm:"}), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(home / "a.txt"), "a");
    EXPECT_EQ(transfer({"vm:a.txt", host(local / "back.txt")}), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(local / "back.txt"), "a");
}

TEST_F(TransferTest, StandardInputAndOutputStreamToAndFromAnInstance)
{
    const std::string bytes{"line\r\n\0binary\xff", 14};
    EXPECT_EQ(transfer({"-", in("vm", remote / "notes.txt")}, bytes),
              ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(remote / "notes.txt"), bytes);

    EXPECT_EQ(transfer({"-", in("vm", remote)}, "into the folder"),
              ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(remote / "stream_output.dat"), "into the folder");

    EXPECT_EQ(transfer({in("vm", remote / "notes.txt"), "-"}), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(term->out(), bytes);

    EXPECT_EQ(transfer({in("vm", remote / "missing"), "-"}),
              ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_THAT(term->err(), MatchesRegex("\\[daemon\\] looking up\ncannot open remote file .*\n"));
    EXPECT_EQ(term->out(), "");
}

TEST_F(TransferTest, EveryInstanceHasItsOwnSessionAndAFailedOneLeavesTheOthers)
{
    write_text(remote / "a", "a");
    write_text(remote / "b", "b");

    EXPECT_EQ(transfer({in("vm1", remote / "a"), in("vm2", remote / "b"), host(local.path())}),
              ReturnCodeVariant{ReturnCode::Ok})
        << term->err();
    EXPECT_EQ(read_text(local / "a"), "a");
    EXPECT_EQ(read_text(local / "b"), "b");

    fs::remove(local / "a");
    fs::remove(local / "b");
    EXPECT_EQ(transfer({in("vm", remote / "a"), in("vm", remote / "b"), host(local.path())}),
              ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(read_text(local / "a"), "a");
    EXPECT_EQ(read_text(local / "b"), "b");

    fs::remove(local / "a");
    fs::remove(local / "b");
    unreachable = {"down"};
    EXPECT_EQ(transfer({in("down", remote / "a"), in("up", remote / "b"), host(local.path())}),
              ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_THAT(term->err(), MatchesRegex("\\[daemon\\] looking up\nssh connection failed.*\n"));
    EXPECT_FALSE(fs::exists(local / "a"));
    EXPECT_EQ(read_text(local / "b"), "b");
}

TEST_F(TransferTest, AFailedCallIsReported)
{
    ssh_info_statuses = {{grpc::StatusCode::NOT_FOUND, "instance \"vm\" does not exist"}};
    EXPECT_EQ(transfer({"vm:a", host(local.path())}), ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(term->err(), "transfer failed: instance \"vm\" does not exist\n");
}
} // namespace
} // namespace kestrovia::test
