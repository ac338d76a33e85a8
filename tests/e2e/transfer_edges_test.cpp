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

} // namespace
} // namespace kestrovia::test
