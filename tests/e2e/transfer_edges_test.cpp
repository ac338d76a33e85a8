// The kestrovia program's transfer at the edges a user or an attacker reaches: targets that name
// a folder to make, a full or read-only file system, links in and around the trees, and copies of
// whole trees cut short by a signal or by the loss of the instance's SSH server. Every run is the
// program as a process against a real OpenSSH server; what each side holds afterwards is checked.
#include "e2e/instance_folders.h"
#include "support/directory_tree.h"
#include "support/file_text.h"
#include "support/small_file_system.h"

#include <QProcess>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
class TransferEdgesTest : public InstanceFoldersTest
{
protected:
    ProgramRun kestrovia(const QStringList& arguments, const std::string& input = {})
    {
        return run(KESTROVIA_CLIENT, arguments, input);
    }
};

// Every name below a folder, relative to it, in order.
std::vector<std::string> names_below(const fs::path& root)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator{root})
        names.push_back(entry.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A target ending in "/" names a folder: with --parents it is made, with its missing ancestors,
// and a file goes into it under its own name, as into any folder; without, nothing is made.
struct FolderTargetCase
{
    std::string name;
    enum Kind
    {
        upload,
        download,
        from_stdin
    } kind;
    bool parents;
};

void PrintTo(const FolderTargetCase& c, std::ostream* out)
{
    *out << c.name;
}

class FolderTargetTest : public TransferEdgesTest, public WithParamInterface<FolderTargetCase>
{
};

TEST_P(FolderTargetTest, AMissingFolderIsMadeOnlyWithParentsAndTheFileLandsInside)
{
    const auto& c = GetParam();
    const bool down = c.kind == FolderTargetCase::download;
    const auto& source_side = down ? remote : local;
    const auto& target_side = down ? local : remote;
    write_text(source_side / "file", "content");

    QStringList arguments{"transfer"};
    if (c.parents)
        arguments << "-p";
    const auto folder = target_side / "a" / "b";
    const auto folder_text = folder.string() + "/";
    if (c.kind == FolderTargetCase::from_stdin)
        arguments << "-" << in("t1", folder_text);
    else if (down)
        arguments << in("t1", remote / "file") << QString::fromStdString(folder_text);
    else
        arguments << host(local / "file") << in("t1", folder_text);
    const auto result = kestrovia(arguments, "content");

    if (!c.parents)
    {
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_THAT(result.err, HasSubstr(down ? "local target does not exist"
                                               : "remote target does not exist"));
        EXPECT_FALSE(fs::exists(target_side / "a"));
        return;
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto written = c.kind == FolderTargetCase::from_stdin ? "stream_output.dat" : "file";
    EXPECT_THAT(names_below(target_side / "a"), ElementsAre("b", std::string{"b/"} + written));
    EXPECT_EQ(read_text(folder / written), "content");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, FolderTargetTest,
    Values(FolderTargetCase{"UploadWithParents", FolderTargetCase::upload, true},
           FolderTargetCase{"UploadWithoutParents", FolderTargetCase::upload, false},
           FolderTargetCase{"DownloadWithParents", FolderTargetCase::download, true},
           FolderTargetCase{"DownloadWithoutParents", FolderTargetCase::download, false},
           FolderTargetCase{"StandardInputWithParents", FolderTargetCase::from_stdin, true}),
    [](const auto& info) { return info.param.name; });

// The standard streams as the source and the target: an input that fails to read is no end of
// the data, and an output that cannot take the data fails the copy.
TEST_F(TransferEdgesTest, StandardStreamsThatFailFailTheCopy)
{
    write_text(remote / "target", "old");
    const auto via_shell = [&](const std::string& script)
    {
        return run("/bin/sh", {"-c", QString::fromStdString(script), KESTROVIA_CLIENT,
                               in("t1", remote / "target")});
    };
    const auto unreadable = via_shell("exec \"$0\" transfer - \"$1\" < /");
    EXPECT_EQ(unreadable.exit_code, 2);
    EXPECT_THAT(unreadable.err, HasSubstr("Is a directory"));
    EXPECT_EQ(read_text(remote / "target"), "old");
    EXPECT_THAT(names_below(remote), ElementsAre("target"));

    write_text(remote / "source", "data");
    const auto full = run("/bin/sh", {"-c", "exec \"$0\" transfer \"$1\" - > /dev/full",
                                      KESTROVIA_CLIENT, in("t1", remote / "source")});
    EXPECT_EQ(full.exit_code, 2);
    EXPECT_EQ(full.err, "cannot write to the standard output\n");
}

// A host file system with no room left: the copy fails with the system's reason, the file it
// would have replaced stays whole and nothing is left beside it.
TEST_F(TransferEdgesTest, ADownloadOntoAFullFileSystemKeepsTheOldFileAndLeavesNothing)
{
    const auto full = local / "full";
    SmallFileSystem small{full, "1m"};
    write_text(full / "target", "old");
    write_text(remote / "big", random_bytes(4 << 20, 31));

    for (const auto& target : {full / "target", full / "new"})
    {
        SCOPED_TRACE(target);
        const auto result = kestrovia({"transfer", in("t1", remote / "big"), host(target)});
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_THAT(result.err, HasSubstr("cannot write to local file " + target.string() +
                                          ": No space left on device"));
    }
    EXPECT_THAT(names_below(full), ElementsAre("target"));
    EXPECT_EQ(read_text(full / "target"), "old");
}

// A read-only mount on either side: the copy is refused with the reason and nothing changes.
TEST_F(TransferEdgesTest, AReadOnlyTargetIsRefusedWithTheReasonBothWays)
{
    for (const auto& folder : {local / "ro", remote / "ro"})
    {
        fs::create_directories(folder);
        write_text(folder / "target", "old");
        ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
    }
    write_text(local / "source", "new");
    write_text(remote / "source", "new");

    const auto down = kestrovia({"transfer", in("t1", remote / "source"), host(local / "ro")});
    const auto over =
        kestrovia({"transfer", in("t1", remote / "source"), host(local / "ro" / "target")});
    const auto up = kestrovia({"transfer", host(local / "source"), in("t1", remote / "ro")});
    const auto up_over =
        kestrovia({"transfer", host(local / "source"), in("t1", remote / "ro" / "target")});
    for (const auto& folder : {local / "ro", remote / "ro"})
        ::umount2(folder.c_str(), MNT_DETACH);

    for (const auto* result : {&down, &over})
    {
        EXPECT_EQ(result->exit_code, 2);
        EXPECT_THAT(result->err, HasSubstr("Read-only file system")) << result->err;
    }
    for (const auto* result : {&up, &up_over})
    {
        EXPECT_EQ(result->exit_code, 2);
        EXPECT_THAT(result->err, HasSubstr("cannot open remote file")) << result->err;
    }
    for (const auto& folder : {local / "ro", remote / "ro"})
    {
        EXPECT_THAT(names_below(folder), ElementsAre("target"));
        EXPECT_EQ(read_text(folder / "target"), "old");
    }
}

// Links in a tree are copied as links both ways: one to a folder outside is never entered, and
// one back up the tree (a loop) ends nothing.
TEST_F(TransferEdgesTest, LinksInATreeStayLinksAndAreNeverEntered)
{
    const auto tree = local / "tree";
    const auto outside = dir / "outside";
    fs::create_directories(tree / "sub");
    fs::create_directories(outside);
    write_text(outside / "private", "private");
    write_text(tree / "sub/file", "file");
    fs::create_directory_symlink("..", tree / "sub/loop");
    fs::create_directory_symlink(outside, tree / "out");

    auto result = kestrovia({"transfer", "-r", host(tree), in("t1", remote)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(describe_tree(remote / "tree"), describe_tree(tree));
    result = kestrovia({"transfer", "-r", in("t1", remote / "tree"), host(local / "back")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(describe_tree(local / "back"), describe_tree(tree));
    EXPECT_THAT(names_below(outside), ElementsAre("private"));
}

// A remote link that stands where the target folder is counts as that folder; a file goes
// into the folder it names.
TEST_F(TransferEdgesTest, ARemoteLinkToAFolderAsTheTargetIsThatFolder)
{
    fs::create_directories(remote / "real");
    fs::create_directory_symlink(remote / "real", remote / "link");
    write_text(local / "file", "content");
    for (const auto& target : {remote / "link", fs::path{(remote / "link").string() + "/"}})
    {
        SCOPED_TRACE(target);
        const auto result = kestrovia({"transfer", host(local / "file"), in("t1", target)});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read_text(remote / "real/file"), "content");
        fs::remove(remote / "real/file");
    }
    EXPECT_TRUE(fs::is_symlink(remote / "link"));
}

// A folder of the host's target that another process swaps for a link to elsewhere while a file
// is copied into it: nothing is written through the link, and no temporary copy stays behind.
TEST_F(TransferEdgesTest, AHostFolderSwappedForALinkMidCopyLeadsNothingOut)
{
    const auto tree = remote / "tree";
    fs::create_directories(tree / "d");
    const auto big = random_bytes(192 << 20, 50);
    write_text(tree / "d/big", big);
    for (int i = 0; i < 10; ++i)
        write_text(tree / "d" / ("small" + std::to_string(i)), "small");
    const auto outside = dir / "outside";
    fs::create_directories(outside);

    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(KESTROVIA_CLIENT, {"transfer", "-r", in("t1", tree), host(local)});
    ASSERT_TRUE(client.waitForStarted(60000));
    const auto folder = local / "tree/d";
    const auto copying_big = [&]
    {
        std::error_code err;
        for (auto it = fs::directory_iterator{folder, err}; !err && it != fs::directory_iterator{};
             it.increment(err))
            if (it->path().filename().string().starts_with(".big."))
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(copying_big, std::chrono::seconds{120}, std::chrono::milliseconds{2}))
        << client.readAllStandardError().toStdString();
    fs::rename(folder, local / "tree/moved");
    fs::create_directory_symlink(outside, folder);
    ASSERT_TRUE(client.waitForFinished(120000));
    const auto errors = client.readAllStandardError().toStdString();

    // The files listed after the swap are refused; the one under way is finished where its
    // folder went.
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_THAT(names_below(outside), IsEmpty()) << errors;
    EXPECT_TRUE(read_text(local / "tree/moved/big") == big) << errors;
    for (const auto& name : names_below(local))
        EXPECT_THAT(name, Not(EndsWith(".part"))) << errors;
}

// A tree of big files and small ones, copied by the program as a process that is stopped part of
// the way: by a signal of the user's, or by the loss of the instance's SSH server.
struct CutTreeCase
{
    std::string name;
    bool download;
    int signal_number; // 0: the SSH server is killed with its connections instead
};

void PrintTo(const CutTreeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Whether a temporary copy with data in it stands anywhere below `root`.
bool copying_below(const fs::path& root)
{
    std::error_code err;
    for (auto it = fs::recursive_directory_iterator{root, err};
         !err && it != fs::recursive_directory_iterator{}; it.increment(err))
        if (it->path().filename().string().ends_with(".part") && it->is_regular_file(err) &&
            it->file_size(err) > 0)
            return true;
    return false;
}

class CutTreeTest : public TransferEdgesTest, public WithParamInterface<CutTreeCase>
{
};

TEST_P(CutTreeTest, StopsWithAClearMessageAndLeavesOnlyWholeFiles)
{
    const auto& c = GetParam();
    const auto& source_side = c.download ? remote : local;
    const auto& target_side = c.download ? local : remote;
    const auto tree = source_side / "tree";
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 3; ++i)
    {
        const auto folder = "d" + std::to_string(i);
        fs::create_directories(tree / folder);
        contents[folder + "/big"] = random_bytes(96 << 20, 40 + i);
        for (int j = 0; j < 20; ++j)
            contents[folder + "/small" + std::to_string(j)] = "small " + std::to_string(i * j);
    }
    for (const auto& [name, content] : contents)
        write_text(tree / name, content);
    // The target tree is there already, with an old file the copy would replace.
    fs::create_directories(target_side / "tree/d0");
    write_text(target_side / "tree/d0/big", "old");

    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(KESTROVIA_CLIENT, {"transfer", "-r", c.download ? in("t1", tree) : host(tree),
                                    c.download ? host(target_side) : in("t1", target_side)});
    ASSERT_TRUE(client.waitForStarted(60000));
    ASSERT_TRUE(eventually([&] { return copying_below(target_side / "tree"); },
                           std::chrono::seconds{120}, std::chrono::milliseconds{5}))
        << client.readAllStandardError().toStdString();
    if (c.signal_number)
        ::kill(static_cast<pid_t>(client.processId()), c.signal_number);
    else
        sshd.kill_with_connections();
    ASSERT_TRUE(client.waitForFinished(120000));
    const auto errors = client.readAllStandardError().toStdString();

    if (c.signal_number)
    {
        EXPECT_EQ(client.exitStatus(), QProcess::CrashExit) << errors;
        EXPECT_THAT(errors, HasSubstr("interrupted"));
    }
    else
    {
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 2) << errors;
    }

    // Every file below the target is whole (or the old one), and no temporary copy is left
    // where the program could remove it.
    for (const auto& name : names_below(target_side / "tree"))
    {
        const auto path = target_side / "tree" / name;
        if (fs::is_directory(path))
            continue;
        const bool removable = c.download || c.signal_number;
        if (name.ends_with(".part") && !removable)
            continue;
        ASSERT_TRUE(contents.count(name)) << name << "\n" << errors;
        const auto text = read_text(path);
        EXPECT_TRUE(text == contents[name] || (name == "d0/big" && text == "old")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, CutTreeTest,
                         Values(CutTreeCase{"UploadOnSigint", false, SIGINT},
                                CutTreeCase{"DownloadOnSigterm", true, SIGTERM},
                                CutTreeCase{"UploadWhenTheServerDies", false, 0},
                                CutTreeCase{"DownloadWhenTheServerDies", true, 0}),
                         [](const auto& info) { return info.param.name; });

// An upload killed outright (SIGKILL) can remove nothing: its hidden copy stays beside the
// target, under a name of its own. The next upload of that target, a single file's or a tree's,
// is not hindered by it, and takes it away rather than leaving a second one. The parameter: a
// tree's upload (true) or a single file's.
class KilledUploadTest : public TransferEdgesTest, public WithParamInterface<bool>
{
};

TEST_P(KilledUploadTest, LeavesACopyThatTheNextUploadTakesAway)
{
    const bool tree = GetParam();
    fs::create_directories(local / "tree");
    const auto content = random_bytes(192 << 20, 60);
    write_text(local / "tree/big", content);
    fs::create_directories(remote / "tree");
    write_text(remote / "tree/big", "old");
    const auto partials = [&]
    {
        std::vector<std::string> found;
        for (const auto& name : names_below(remote / "tree"))
            if (name.ends_with(".part"))
                found.push_back(name);
        return found;
    };
    const QStringList arguments =
        tree ? QStringList{"transfer", "-r", host(local / "tree"), in("t1", remote)}
             : QStringList{"transfer", host(local / "tree/big"), in("t1", remote / "tree/big")};

    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(KESTROVIA_CLIENT, arguments);
    ASSERT_TRUE(client.waitForStarted(60000));
    ASSERT_TRUE(eventually([&] { return copying_below(remote / "tree"); },
                           std::chrono::seconds{120}, std::chrono::milliseconds{5}))
        << client.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
    ASSERT_TRUE(client.waitForFinished(120000));
    EXPECT_EQ(read_text(remote / "tree/big"), "old");
    ASSERT_THAT(partials(), SizeIs(1)) << "the copy was done before the kill";

    const auto again = kestrovia(arguments);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(read_text(remote / "tree/big") == content);
    EXPECT_THAT(partials(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Copies, KilledUploadTest, Values(false, true),
                         [](const auto& info) { return info.param ? "Tree" : "SingleFile"; });
} // namespace
} // namespace kestrovia::test
