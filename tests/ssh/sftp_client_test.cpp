#include "mocks/mock_libssh.h"
#include "sftp_test_support.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"

#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/sftp_error.h>
#include <kestrovia/ssh/sftp_utils.h>

#include <gmock/gmock.h>

#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing;

namespace kestrovia::test
{
namespace
{
constexpr auto recursive = TransferFlags::recursive;
constexpr auto make_parent = TransferFlags::make_parent;

TEST_F(SFTPTest, a_64_mib_file_round_trips_byte_for_byte_with_its_mode)
{
    const auto content = random_bytes(64 << 20, 42);
    write_file(local / "big.bin", content, fs::perms(0640));

    auto client = make_client();
    ASSERT_TRUE(client->upload(local / "big.bin", remote, TransferFlags::none)) << errors()[0];
    EXPECT_TRUE(read_file(remote / "big.bin") == content);
    EXPECT_EQ(mode_of(remote / "big.bin"), 0640u);

    fs::permissions(remote / "big.bin", fs::perms(0604));
    ASSERT_TRUE(client->download(remote / "big.bin", local / "back.bin", TransferFlags::none));
    EXPECT_TRUE(read_file(local / "back.bin") == content);
    // A file that the download creates takes the remote file's mode...
    EXPECT_EQ(mode_of(local / "back.bin"), 0604u);

    // ...one that exists keeps its own, and is truncated to the new content.
    write_file(remote / "small.bin", "abc");
    ASSERT_TRUE(client->download(remote / "small.bin", local / "back.bin", TransferFlags::none));
    EXPECT_EQ(read_file(local / "back.bin"), "abc");
    EXPECT_EQ(mode_of(local / "back.bin"), 0604u);
}

TEST_F(SFTPTest, a_download_that_cannot_open_its_source_leaves_the_host_file_as_it_was)
{
    write_file(local / "notes.txt", "keep me", fs::perms(0640));

    auto client = make_client();
    EXPECT_FALSE(
        client->download(remote / "missing.txt", local / "notes.txt", TransferFlags::none));

    EXPECT_EQ(read_file(local / "notes.txt"), "keep me");
    EXPECT_EQ(mode_of(local / "notes.txt"), 0640u);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_THAT(errors()[0],
                StartsWith("cannot open remote file " + (remote / "missing.txt").string()));
}

// The names in a folder, hidden ones included.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{folder})
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(SFTPTest, a_copy_over_an_existing_file_replaces_it_whole_and_leaves_nothing_beside_it)
{
    const auto content = random_bytes(3 << 20, 7);
    write_file(local / "new.bin", content, fs::perms(0640));
    write_file(remote / "target", "old remote", fs::perms(0600));
    write_file(local / "target", "old local", fs::perms(0604));
    write_file(remote / "streamed", "old streamed", fs::perms(0640));
    auto client = make_client();

    // An upload gives the copy the local file's mode...
    ASSERT_TRUE(client->upload(local / "new.bin", remote / "target", TransferFlags::none))
        << errors().at(0);
    EXPECT_TRUE(read_file(remote / "target") == content);
    EXPECT_EQ(mode_of(remote / "target"), 0640u);
    // ...a download over a host file keeps that file's mode, as a stream upload keeps the remote
    // file's.
    ASSERT_TRUE(client->download(remote / "target", local / "target", TransferFlags::none));
    EXPECT_TRUE(read_file(local / "target") == content);
    EXPECT_EQ(mode_of(local / "target"), 0604u);
    std::istringstream input{"new streamed"};
    client->upload_stream(input, remote / "streamed", false, 0600);
    EXPECT_EQ(read_file(remote / "streamed"), "new streamed");
    EXPECT_EQ(mode_of(remote / "streamed"), 0640u);

    EXPECT_THAT(names_in(remote), UnorderedElementsAre("target", "streamed"));
    EXPECT_THAT(names_in(local.path()), UnorderedElementsAre("new.bin", "target"));
}

TEST_F(SFTPTest, a_target_that_is_a_link_is_written_through_it)
{
    write_file(local / "source", "new");
    write_file(remote / "real", "old");
    fs::create_symlink("real", remote / "link");
    write_file(local / "real", "old");
    fs::create_symlink("real", local / "link");
    auto client = make_client();

    ASSERT_TRUE(client->upload(local / "source", remote / "link", TransferFlags::none));
    EXPECT_EQ(read_file(remote / "real"), "new");
    EXPECT_EQ(fs::read_symlink(remote / "link"), "real");
    // The copy opened beside the link while it was looked at is gone again.
    EXPECT_THAT(names_in(remote), UnorderedElementsAre("real", "link"));
    ASSERT_TRUE(client->download(remote / "real", local / "link", TransferFlags::none));
    EXPECT_EQ(read_file(local / "real"), "new");
    EXPECT_EQ(fs::read_symlink(local / "link"), "real");
}

TEST_F(SFTPTest, a_copy_that_fails_part_way_keeps_the_target_as_it_was_and_nothing_beside_it)
{
    write_file(local / "source", random_bytes(4 << 20, 8));
    write_file(remote / "source", random_bytes(4 << 20, 9));
    write_file(remote / "target", "old remote");
    write_file(local / "target", "old local");
    const auto remote_before = describe_tree(remote);
    const auto local_before = describe_tree(local.path());

    // The server answers the first requests and refuses the third, as on a disk that fills up.
    ReplacedSingleton<Libssh, MockLibssh> lib;
    int writes = 0, reads = 0;
    ON_CALL(*lib, sftp_aio_wait_write)
        .WillByDefault(
            [&](sftp_aio* aio)
            {
                const auto result = lib->Libssh::sftp_aio_wait_write(aio);
                return ++writes == 3 ? SSH_ERROR : result;
            });
    ON_CALL(*lib, sftp_aio_wait_read)
        .WillByDefault(
            [&](sftp_aio* aio, void* buffer, size_t size)
            {
                const auto result = lib->Libssh::sftp_aio_wait_read(aio, buffer, size);
                return ++reads == 3 ? SSH_ERROR : result;
            });
    ON_CALL(*lib, sftp_request_error).WillByDefault(Return("SFTP server: Failure"));

    auto client = make_client();
    EXPECT_FALSE(client->upload(local / "source", remote / "target", TransferFlags::none));
    EXPECT_FALSE(client->download(remote / "source", local / "target", TransferFlags::none));
    std::istringstream input{random_bytes(4 << 20, 10)};
    writes = 0;
    EXPECT_THAT([&] { client->upload_stream(input, remote / "target", false); },
                ThrowsMessage<SFTPError>("cannot write to remote file " +
                                         (remote / "target").string() + ": SFTP server: Failure"));

    EXPECT_EQ(describe_tree(remote), remote_before);
    EXPECT_EQ(describe_tree(local.path()), local_before);
    EXPECT_THAT(errors(), ElementsAre("cannot write to remote file " +
                                          (remote / "target").string() + ": SFTP server: Failure",
                                      "cannot read from remote file " +
                                          (remote / "source").string() + ": SFTP server: Failure"));
    // The session is whole: the next copy succeeds.
    EXPECT_TRUE(client->upload(local / "source", remote / "copy", TransferFlags::none));
    EXPECT_TRUE(read_file(remote / "copy") == read_file(local / "source"));
}

TEST_F(SFTPTest, a_short_answer_is_completed_before_anything_asked_for_later)
{
    const auto content = random_bytes((2 << 20) + 12345, 11);
    write_file(remote / "source", content);

    // Every other reply hands over only its first kilobyte, as a server may.
    ReplacedSingleton<Libssh, MockLibssh> lib;
    int reads = 0;
    ON_CALL(*lib, sftp_aio_wait_read)
        .WillByDefault(
            [&](sftp_aio* aio, void* buffer, size_t size)
            {
                const auto count = lib->Libssh::sftp_aio_wait_read(aio, buffer, size);
                return ++reads % 2 == 0 && count > 1024 ? ssize_t{1024} : count;
            });

    auto client = make_client();
    ASSERT_TRUE(client->download(remote / "source", local / "copy", TransferFlags::none))
        << errors().at(0);
    EXPECT_TRUE(read_file(local / "copy") == content);
    std::ostringstream output;
    client->download_stream(remote / "source", output);
    EXPECT_TRUE(output.str() == content);
}

TEST(SFTPModeTest, every_uploaded_file_gets_its_sources_mode_whatever_the_servers_umask)
{
    // A server that creates files with umask 027, so that some modes come through its creation
    // whole and others do not, in the order that the files are copied.
    SshdServer sshd{{.launcher = {"/bin/sh", "-c", "umask 027 && exec \"$@\"", "sh"}}};
    const auto remote = sshd.directory() / "remote";
    fs::create_directories(remote);
    TempDir local;
    fs::create_directories(local / "tree");
    const std::vector<unsigned> modes{0644, 0640, 0666, 0600, 0777, 0750, 0400, 0604};
    for (const auto mode : modes)
        write_file(local / "tree" / fmt::format("{:o}", mode), "x", fs::perms(mode));
    ScopedCapturingLogger log;

    SFTPClient client{sshd.host(), sshd.port(), sshd.user(), sshd.client_private_key()};
    fs::create_directories(remote / "one-by-one");
    for (const auto mode : modes)
        ASSERT_TRUE(client.upload(local / "tree" / fmt::format("{:o}", mode), remote / "one-by-one",
                                  TransferFlags::none));
    ASSERT_TRUE(client.upload(local / "tree", remote, TransferFlags::recursive));

    for (const auto* folder : {"one-by-one", "tree"})
        for (const auto mode : modes)
            EXPECT_EQ(mode_of(remote / folder / fmt::format("{:o}", mode)), mode)
                << folder << " " << std::oct << mode;
}

// The files of a folder wait for the one look at what its creation makes of a mode: those whose
// mode comes through whole cost no change of their own, however many are in flight meanwhile.
TEST(SFTPModeTest, a_tree_changes_only_the_modes_that_creation_did_not_give)
{
    SshdServer sshd{{.launcher = {"/bin/sh", "-c", "umask 027 && exec \"$@\"", "sh"}}};
    const auto remote = sshd.directory() / "remote";
    fs::create_directories(remote);
    TempDir local;
    std::vector<std::pair<fs::path, unsigned>> files;
    for (int i = 0; i < 36; ++i)
    {
        const auto name = fs::path{fmt::format("d{}", i % 3)} / fmt::format("f{}", i);
        fs::create_directories(local / "tree" / name.parent_path());
        // 0640 comes through the server's umask whole; 0644 does not.
        files.emplace_back(name, i % 2 ? 0644u : 0640u);
        write_file(local / "tree" / name, "x", fs::perms(files.back().second));
    }
    ScopedCapturingLogger log;
    ReplacedSingleton<Libssh, MockLibssh> lib;
    int changes = 0;
    ON_CALL(*lib, sftp_aio_begin_chmod)
        .WillByDefault(
            [&](sftp_file file, mode_t mode, sftp_aio* aio)
            {
                ++changes;
                return lib->Libssh::sftp_aio_begin_chmod(file, mode, aio);
            });

    SFTPClient client{sshd.host(), sshd.port(), sshd.user(), sshd.client_private_key()};
    ASSERT_TRUE(client.upload(local / "tree", remote, TransferFlags::recursive));
    for (const auto& [name, mode] : files)
        EXPECT_EQ(mode_of(remote / "tree" / name), mode) << name;
    EXPECT_EQ(changes, 18);
}

TEST(SFTPFullDiskTest, a_full_remote_disk_fails_the_upload_with_the_servers_answer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace for the server needs root";
    // The server's view of `full` is a file system of 1 MiB of its own.
    TempDir local, full;
    SshdServer sshd{
        {.launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                      "-c", "mount -t tmpfs -o size=1m kestrovia-test \"$0\" && exec \"$@\"",
                      full.path().string()}}};
    const fs::path seen = fmt::format("/proc/{}/root{}", sshd.process_id(), full.path().string());
    write_file(local / "big", random_bytes(4 << 20, 12));
    write_file(seen / "target", "old");
    ScopedCapturingLogger log;

    SFTPClient client{sshd.host(), sshd.port(), sshd.user(), sshd.client_private_key()};
    EXPECT_FALSE(client.upload(local / "big", full / "target", TransferFlags::none));
    EXPECT_FALSE(client.upload(local / "big", full / "new", TransferFlags::none));

    EXPECT_THAT(names_in(seen), ElementsAre("target"));
    EXPECT_EQ(read_file(seen / "target"), "old");
    EXPECT_THAT(log->messages(logging::Level::error),
                Each(MatchesRegex("cannot write to remote file .*: SFTP server: .+")));
}

class SFTPTreeTest : public SFTPTest
{
protected:
    // tree/: a 0750 folder with nested folders, a file of mode 0600, an empty file and a
    // relative link.
    void make_tree(const fs::path& root)
    {
        fs::create_directories(root / "sub/deeper");
        fs::create_directories(root / "empty");
        write_file(root / "top.txt", "top");
        write_file(root / "sub/secret", "s3cr3t", fs::perms(0600));
        write_file(root / "sub/deeper/empty.txt", "");
        fs::create_symlink("../top.txt", root / "sub/link");
        fs::permissions(root / "sub", fs::perms(0750));
        fs::permissions(root / "sub/deeper", fs::perms(0700));
        fs::permissions(root, fs::perms(0751));
    }

    // The server goes, with its connections, as the client begins its `nth` write.
    void lose_connection_at_write(MockLibssh& lib, int nth)
    {
        ON_CALL(lib, sftp_aio_begin_write)
            .WillByDefault(
                [this, &lib, writes = 0, nth](sftp_file file, const void* data, size_t length,
                                              sftp_aio* aio) mutable -> ssize_t
                {
                    if (++writes == nth)
                        sshd.kill_with_connections();
                    return lib.Libssh::sftp_aio_begin_write(file, data, length, aio);
                });
    }
};

TEST_F(SFTPTreeTest, a_tree_with_folders_links_and_modes_round_trips_both_ways)
{
    make_tree(local / "tree");
    const auto expected = describe_tree(local / "tree");
    auto client = make_client();

    // Uploading onto an existing directory nests the tree in it, as often as asked.
    for (int pass = 0; pass < 2; ++pass)
    {
        ASSERT_TRUE(client->upload(local / "tree", remote, recursive)) << errors().at(0);
        EXPECT_EQ(describe_tree(remote / "tree"), expected);
        EXPECT_EQ(mode_of(remote / "tree"), 0751u);
    }
    // A trailing slash names the same tree.
    ASSERT_TRUE(client->upload(local.path().string() + "/tree/", remote, recursive));
    EXPECT_FALSE(fs::exists(remote / "tree/tree"));

    // Downloading to a path that does not exist makes that path the copy...
    ASSERT_TRUE(client->download(remote / "tree", local / "copy", recursive)) << errors().at(0);
    EXPECT_EQ(describe_tree(local / "copy"), expected);
    // ...and onto an existing directory nests it, here over the original tree itself.
    ASSERT_TRUE(client->download(remote / "tree", local.path(), recursive)) << errors().at(0);
    EXPECT_EQ(describe_tree(local / "tree"), expected);
    EXPECT_TRUE(errors().empty());
}

TEST_F(SFTPTreeTest, a_downloaded_folder_gets_its_mode_after_its_files_were_written)
{
    fs::create_directories(remote / "ro/inner");
    write_file(remote / "ro/inner/file", "x");
    fs::permissions(remote / "ro/inner", fs::perms(0500));
    fs::permissions(remote / "ro", fs::perms(0555));
    fs::create_directories(local / "existing/ro");
    fs::permissions(local / "existing/ro", fs::perms(0700));

    auto client = make_client();
    ASSERT_TRUE(client->download(remote / "ro", local / "fresh", recursive));
    EXPECT_EQ(read_file(local / "fresh/inner/file"), "x");
    EXPECT_EQ(mode_of(local / "fresh/inner"), 0500u);
    // The top-level target is never changed by the walk; it was made by the target resolution.
    EXPECT_NE(mode_of(local / "fresh"), 0555u);

    // Folders that existed keep their mode.
    ASSERT_TRUE(client->download(remote / "ro", local / "existing", recursive));
    EXPECT_EQ(mode_of(local / "existing/ro"), 0700u);
    EXPECT_EQ(mode_of(local / "existing/ro/inner"), 0500u);
}

TEST_F(SFTPTreeTest, links_are_recreated_as_links_and_never_followed)
{
    fs::create_directories(remote / "t/dir");
    write_file(remote / "t/dir/f", "f");
    fs::create_symlink("dir", remote / "t/to_dir");
    fs::create_symlink("/nonexistent/target", remote / "t/dangling");
    fs::create_directories(local / "out/t");
    write_file(local / "out/t/to_dir", "a file that the link replaces");

    auto client = make_client();
    ASSERT_TRUE(client->download(remote / "t", local / "out", recursive)) << errors().at(0);
    EXPECT_EQ(fs::read_symlink(local / "out/t/to_dir"), "dir");
    EXPECT_EQ(fs::read_symlink(local / "out/t/dangling"), "/nonexistent/target");

    // Uploading replaces a remote file or link of that name, but not a directory.
    fs::create_directories(local / "up");
    fs::create_symlink("somewhere", local / "up/l1");
    fs::create_symlink("elsewhere", local / "up/l2");
    fs::create_symlink("x", local / "up/l3");
    fs::create_directories(remote / "up/l3");
    write_file(remote / "up/l1", "file");
    fs::create_symlink("old", remote / "up/l2");
    EXPECT_FALSE(client->upload(local / "up", remote, recursive));
    EXPECT_EQ(fs::read_symlink(remote / "up/l1"), "somewhere");
    EXPECT_EQ(fs::read_symlink(remote / "up/l2"), "elsewhere");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(remote / "up/l3")));
    EXPECT_THAT(errors(), ElementsAre("cannot overwrite remote directory \"" +
                                      (remote / "up/l3").string() + "\" with non-directory"));
}

TEST_F(SFTPTreeTest, entries_that_would_land_outside_the_target_are_refused_and_the_rest_copied)
{
    TempDir elsewhere;
    fs::create_directories(remote / "t/escape");
    write_file(remote / "t/escape/payload", "p");
    write_file(remote / "t/fine", "fine");
    fs::create_directories(local / "target/t");
    fs::create_directory_symlink(elsewhere.path(), local / "target/t/escape");

    auto client = make_client();
    EXPECT_FALSE(client->download(remote / "t", local / "target", recursive));
    EXPECT_FALSE(fs::exists(elsewhere / "payload"));
    EXPECT_EQ(read_file(local / "target/t/fine"), "fine");
    EXPECT_THAT(errors(), Contains(HasSubstr("\"" + (remote / "t/escape").string() +
                                             "\" would be written "
                                             "outside " +
                                             (local / "target/t").string())));
}

// Another process swaps a folder below the target for a link to a folder outside it while the
// tree is written, at the moment a file's or a link's copy is under way: that entry lands in the
// folder where it went, what comes later is refused, and nothing outside is written or given a
// mode.
TEST_F(SFTPTreeTest, a_folder_swapped_for_a_link_mid_download_leads_nothing_out)
{
    fs::create_directories(remote / "t/a/d");
    write_file(remote / "t/a/d/f", "data");
    fs::create_symlink("f", remote / "t/a/d/l");
    fs::permissions(remote / "t/a/d", fs::perms(0700));
    TempDir outside;
    fs::create_directories(outside / "d");
    fs::permissions(outside / "d", fs::perms(0755));
    const auto before = describe_tree(outside.path());

    for (const std::string moment : {"f", "l"})
    {
        SCOPED_TRACE(moment);
        const auto copy = local / ("copy-" + moment);
        bool swapped = false;
        const auto swap_at = [&](std::string_view path)
        {
            if (swapped || !path.ends_with("/t/a/d/" + moment))
                return;
            swapped = true;
            fs::rename(copy / "a", copy / "moved");
            fs::create_directory_symlink(outside.path(), copy / "a");
        };
        ReplacedSingleton<Libssh, MockLibssh> lib;
        ON_CALL(*lib, sftp_open)
            .WillByDefault(
                [&](sftp_session sftp, const char* path, int access, mode_t mode)
                {
                    swap_at(path);
                    return lib->Libssh::sftp_open(sftp, path, access, mode);
                });
        ON_CALL(*lib, sftp_readlink)
            .WillByDefault(
                [&](sftp_session sftp, const char* path)
                {
                    swap_at(path);
                    return lib->Libssh::sftp_readlink(sftp, path);
                });

        auto client = make_client();
        // The folder that was swapped away cannot be given its mode.
        EXPECT_FALSE(client->download(remote / "t", copy, recursive));
        ASSERT_TRUE(swapped);
        EXPECT_EQ(describe_tree(outside.path()), before);
        if (moment == "f")
            EXPECT_EQ(read_file(copy / "moved/d/f"), "data");
        else
            EXPECT_EQ(fs::read_symlink(copy / "moved/d/l"), "f");
        EXPECT_THAT(errors(), Contains(HasSubstr("cannot set permissions for local directory")));
    }
}

TEST_F(SFTPTreeTest, special_files_fail_alone_in_both_directions)
{
    fs::create_directories(local / "up");
    ASSERT_EQ(::mkfifo((local / "up/fifo").c_str(), 0600), 0);
    write_file(local / "up/file", "ok");
    fs::create_directories(remote / "down");
    ASSERT_EQ(::mkfifo((remote / "down/fifo").c_str(), 0600), 0);
    write_file(remote / "down/file", "ok");

    auto client = make_client();
    EXPECT_FALSE(client->upload(local / "up", remote, recursive));
    EXPECT_EQ(read_file(remote / "up/file"), "ok");
    EXPECT_FALSE(client->download(remote / "down", local.path(), recursive));
    EXPECT_EQ(read_file(local / "down/file"), "ok");
    EXPECT_THAT(
        errors(),
        ElementsAre("cannot copy " + (local / "up/fifo").string() + ": not a regular file",
                    "cannot copy \"" + (remote / "down/fifo").string() + "\": not a regular file"));
}

// A device named as the source, or reached through a link, is refused before anything is
// written: a device or a pipe may never end, and nothing is left under the target's name.
TEST_F(SFTPTest, a_single_special_file_is_refused_in_both_directions)
{
    fs::create_symlink("/dev/null", local / "null-link");
    fs::create_symlink("/dev/null", remote / "null-link");
    auto client = make_client();

    EXPECT_FALSE(client->upload("/dev/null", remote, TransferFlags::none));
    EXPECT_FALSE(client->upload(local / "null-link", remote / "copy", TransferFlags::none));
    EXPECT_FALSE(client->download("/dev/null", local.path(), TransferFlags::none));
    EXPECT_FALSE(client->download(remote / "null-link", local / "copy", TransferFlags::none));
    EXPECT_THAT(
        errors(),
        ElementsAre("cannot copy /dev/null: not a regular file",
                    "cannot copy " + (local / "null-link").string() + ": not a regular file",
                    "cannot copy \"/dev/null\": not a regular file",
                    "cannot copy \"" + (remote / "null-link").string() + "\": not a regular file"));
    EXPECT_FALSE(fs::exists(remote / "null"));
    EXPECT_FALSE(fs::exists(remote / "copy"));
    EXPECT_FALSE(fs::exists(local / "null"));
    EXPECT_FALSE(fs::exists(local / "copy"));
}

// Many files of a tree are in flight at once; each still replaces its target only whole, a file
// that fails keeps its target as it was, and none leaves a temporary copy behind.
TEST_F(SFTPTreeTest, a_tree_over_an_existing_one_replaces_each_file_alone_and_whole)
{
    constexpr int count = 90;
    const auto name = [](int i) { return fmt::format("d{}/f{}", i % 3, i); };
    for (int i = 0; i < count; ++i)
    {
        fs::create_directories(local / "tree" / fmt::format("d{}", i % 3));
        fs::create_directories(remote / "tree" / fmt::format("d{}", i % 3));
        write_file(local / "tree" / name(i), fmt::format("new {}:", i) + random_bytes(i * 997, i),
                   fs::perms(i % 2 ? 0640 : 0604));
        write_file(remote / "tree" / name(i), fmt::format("old {}", i), fs::perms(0600));
    }
    // A target that is a link is written through it, as a single copy is.
    write_file(remote / "real", "old real");
    fs::remove(remote / "tree" / name(5));
    fs::create_symlink("../../real", remote / "tree" / name(5));

    // One file's data cannot be sent, and another's rename is refused by the server.
    ReplacedSingleton<Libssh, MockLibssh> lib;
    ON_CALL(*lib, sftp_aio_begin_write)
        .WillByDefault(
            [&](sftp_file file, const void* data, size_t length, sftp_aio* aio) -> ssize_t
            {
                if (std::string_view{static_cast<const char*>(data), length}.starts_with("new 7:"))
                    return SSH_ERROR;
                return lib->Libssh::sftp_aio_begin_write(file, data, length, aio);
            });
    ON_CALL(*lib, sftp_aio_begin_rename)
        .WillByDefault(
            [&](sftp_session sftp, const char* from, const char* to, sftp_aio* aio)
            {
                const bool refused = std::string_view{to}.ends_with("/f13");
                return lib->Libssh::sftp_aio_begin_rename(sftp, refused ? "/nonexistent" : from, to,
                                                          aio);
            });

    // The folders' listings tell which targets are there: of the targets, only the link is
    // looked at alone, by the pipeline and again by the one-by-one copy that writes through it
    // (what a folder's creation makes of a mode is looked at on a new copy).
    std::vector<std::string> looked_at;
    ON_CALL(*lib, sftp_aio_begin_stat)
        .WillByDefault(
            [&](sftp_session sftp, const char* path, bool follow_links, sftp_aio* aio)
            {
                if (!follow_links && !std::string_view{path}.ends_with(".part"))
                    looked_at.emplace_back(path);
                return lib->Libssh::sftp_aio_begin_stat(sftp, path, follow_links, aio);
            });

    auto client = make_client();
    EXPECT_FALSE(client->upload(local / "tree", remote, recursive));
    EXPECT_THAT(looked_at, Each(Eq((remote / "tree" / name(5)).string())));
    EXPECT_THAT(looked_at, SizeIs(2));

    for (int i = 0; i < count; ++i)
    {
        const auto target = remote / "tree" / name(i);
        if (i == 7 || i == 13)
            EXPECT_EQ(read_file(target), fmt::format("old {}", i)) << i;
        else if (i == 5)
        {
            EXPECT_TRUE(fs::is_symlink(target));
            EXPECT_TRUE(read_file(remote / "real") == read_file(local / "tree" / name(i)));
        }
        else
        {
            EXPECT_TRUE(read_file(target) == read_file(local / "tree" / name(i))) << i;
            EXPECT_EQ(mode_of(target), i % 2 ? 0640u : 0604u) << i;
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator{remote})
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    EXPECT_THAT(errors(), UnorderedElementsAre(StartsWith("cannot write to remote file " +
                                                          (remote / "tree" / name(7)).string()),
                                               StartsWith("cannot replace remote file " +
                                                          (remote / "tree" / name(13)).string())));

    // The session is whole: the next copy succeeds.
    ON_CALL(*lib, sftp_aio_begin_write)
        .WillByDefault([&](auto... a) { return lib->Libssh::sftp_aio_begin_write(a...); });
    ON_CALL(*lib, sftp_aio_begin_rename)
        .WillByDefault([&](auto... a) { return lib->Libssh::sftp_aio_begin_rename(a...); });
    EXPECT_TRUE(client->upload(local / "tree", remote, recursive)) << errors().back();
    EXPECT_TRUE(read_file(remote / "tree" / name(13)) == read_file(local / "tree" / name(13)));
}

// What a tree's upload sends, counted at the Libssh seam: into a fresh target each folder is made
// with one request and no look; over the same tree each folder is known from its parent's
// listing and neither made nor looked at, no target is looked at alone, and only the folders
// whose mode differs are changed. Each file costs its open, its write, its close and its rename.
TEST_F(SFTPTreeTest, a_tree_over_existing_files_sends_only_the_requests_that_its_files_need)
{
    constexpr int count = 60;
    const auto name = [](int i) { return fmt::format("d{}/e{}/f{}", i % 2, i % 3, i); };
    for (int i = 0; i < count; ++i)
    {
        fs::create_directories(local / "tree" / fs::path{name(i)}.parent_path());
        // 0600, which a creation under a usual umask keeps whole.
        write_file(local / "tree" / name(i), random_bytes(100 + i * 37, i), fs::perms(0600));
    }
    const int folders = 2 + 2 * 3; // d0, d1, and three e folders in each

    ReplacedSingleton<Libssh, MockLibssh> lib;
    std::map<std::string, int> sent;
    std::vector<std::string> changed;
    ON_CALL(*lib, sftp_aio_begin_mkdir)
        .WillByDefault(
            [&](auto... a)
            {
                ++sent["mkdir"];
                return lib->Libssh::sftp_aio_begin_mkdir(a...);
            });
    ON_CALL(*lib, sftp_aio_begin_stat)
        .WillByDefault(
            [&](sftp_session sftp, const char* path, bool follow, sftp_aio* aio)
            {
                // What a folder's creation makes of a mode is looked at on a new copy.
                ++sent[std::string_view{path}.ends_with(".part") ? "look at a copy" : "look"];
                return lib->Libssh::sftp_aio_begin_stat(sftp, path, follow, aio);
            });
    ON_CALL(*lib, sftp_aio_begin_chmod_path)
        .WillByDefault(
            [&](sftp_session sftp, const char* path, mode_t mode, sftp_aio* aio)
            {
                changed.emplace_back(fs::path{path}.lexically_relative(remote).string());
                return lib->Libssh::sftp_aio_begin_chmod_path(sftp, path, mode, aio);
            });
    ON_CALL(*lib, sftp_aio_begin_open)
        .WillByDefault(
            [&](auto... a)
            {
                ++sent["open"];
                return lib->Libssh::sftp_aio_begin_open(a...);
            });
    ON_CALL(*lib, sftp_aio_begin_write)
        .WillByDefault(
            [&](auto... a)
            {
                ++sent["write"];
                return lib->Libssh::sftp_aio_begin_write(a...);
            });
    ON_CALL(*lib, sftp_aio_begin_rename)
        .WillByDefault(
            [&](auto... a)
            {
                ++sent["rename"];
                return lib->Libssh::sftp_aio_begin_rename(a...);
            });
    ON_CALL(*lib, sftp_aio_begin_opendir)
        .WillByDefault(
            [&](auto... a)
            {
                ++sent["list"];
                return lib->Libssh::sftp_aio_begin_opendir(a...);
            });
    ON_CALL(*lib, sftp_aio_begin_unlink)
        .WillByDefault(
            [&](auto... a)
            {
                ++sent["unlink"];
                return lib->Libssh::sftp_aio_begin_unlink(a...);
            });
    auto client = make_client();

    ASSERT_TRUE(client->upload(local / "tree", remote, recursive)) << errors().at(0);
    // Into the fresh target: the target is listed (it is empty), each folder made, and what
    // creation makes of a mode looked at once in each folder that takes files.
    EXPECT_THAT(sent, UnorderedElementsAre(Pair("mkdir", folders), Pair("list", 1),
                                           Pair("look at a copy", folders - 2), Pair("open", count),
                                           Pair("write", count), Pair("rename", count)))
        << "first upload";
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(read_file(remote / "tree" / name(i)) == read_file(local / "tree" / name(i)));

    // Over it, with one folder's mode changed meanwhile and one file's content.
    fs::permissions(remote / "tree/d1/e2", fs::perms(0700));
    write_file(local / "tree" / name(7), "changed", fs::perms(0600));
    sent.clear();
    changed.clear();
    ASSERT_TRUE(client->upload(local / "tree", remote, recursive)) << errors().at(0);
    // Over it: each folder that was there is listed once, and what creation makes of the mode
    // is known from the first upload.
    EXPECT_THAT(sent, UnorderedElementsAre(Pair("list", 1 + folders), Pair("open", count),
                                           Pair("write", count), Pair("rename", count)))
        << "upload over the tree";
    EXPECT_THAT(changed, UnorderedElementsAre("tree", "tree/d1/e2"));
    EXPECT_EQ(mode_of(remote / "tree/d1/e2"), mode_of(local / "tree/d1/e2"));
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(read_file(remote / "tree" / name(i)) == read_file(local / "tree" / name(i)))
            << i;
    EXPECT_TRUE(errors().empty());
}

// A tree's upload over existing files that is cut off part of the way leaves each file whole:
// the old or the new, never a part, and every target still there.
TEST_F(SFTPTreeTest, a_tree_upload_cut_off_over_existing_files_leaves_each_whole)
{
    constexpr int count = 120;
    const auto name = [](int i) { return fmt::format("d{}/f{}", i % 3, i); };
    for (int i = 0; i < count; ++i)
    {
        fs::create_directories(local / "tree" / fmt::format("d{}", i % 3));
        fs::create_directories(remote / "tree" / fmt::format("d{}", i % 3));
        write_file(local / "tree" / name(i), random_bytes(100000 + i, i));
        write_file(remote / "tree" / name(i), fmt::format("old {}", i));
    }
    {
        ReplacedSingleton<Libssh, MockLibssh> lib;
        lose_connection_at_write(*lib, 40);
        auto client = make_client();
        EXPECT_FALSE(client->upload(local / "tree", remote, recursive));
    }
    int replaced = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto content = read_file(remote / "tree" / name(i));
        if (content == fmt::format("old {}", i))
            continue;
        EXPECT_TRUE(content == read_file(local / "tree" / name(i))) << i;
        ++replaced;
    }
    EXPECT_LT(replaced, count) << "the connection went before the end";
}

// A connection lost part of the way ends a tree's upload at once, with one message rather than
// one for each file left. The hidden copies it could not remove any more are removed by the next
// upload into those folders.
TEST_F(SFTPTreeTest, a_connection_lost_part_way_ends_the_upload_with_one_message)
{
    constexpr int count = 120;
    const auto name = [](int i) { return fmt::format("d{}/f{}", i % 3, i); };
    for (int i = 0; i < count; ++i)
    {
        fs::create_directories(local / "tree" / fmt::format("d{}", i % 3));
        write_file(local / "tree" / name(i), random_bytes(100000 + i, i));
    }
    const auto partials = [&]
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator{remote})
            if (entry.path().filename().string().ends_with(".part"))
                found.push_back(entry.path());
        return found;
    };

    {
        ReplacedSingleton<Libssh, MockLibssh> lib;
        lose_connection_at_write(*lib, 40);
        auto client = make_client();
        EXPECT_FALSE(client->upload(local / "tree", remote, recursive));
    }
    EXPECT_THAT(errors(), ElementsAre("cannot copy " + (local / "tree").string() +
                                      ": the connection was lost"));
    ASSERT_THAT(partials(), Not(IsEmpty())) << "the server went before they could be removed";

    sshd.start();
    auto client = make_client();
    EXPECT_TRUE(client->upload(local / "tree", remote, recursive)) << errors().back();
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(read_file(remote / "tree" / name(i)) == read_file(local / "tree" / name(i)))
            << i;
    EXPECT_THAT(partials(), IsEmpty());
}

// A single file's upload cut off by a lost connection says so once, and the target stays as it
// was; the hidden copy that could not be removed then is removed by the next upload of the file.
TEST_F(SFTPTreeTest, a_connection_lost_part_way_through_a_file_upload_says_so_once)
{
    const auto content = random_bytes(16 << 20, 3);
    write_file(local / "disk.img", content);
    write_file(remote / "disk.img", "old");
    write_file(remote / ".other.abcdefgh.part", "not a copy of disk.img");
    const auto partials = [&]
    {
        std::vector<std::string> found;
        for (const auto& name : names_in(remote))
            if (name.starts_with(".disk.img."))
                found.push_back(name);
        return found;
    };

    {
        ReplacedSingleton<Libssh, MockLibssh> lib;
        lose_connection_at_write(*lib, 20);
        auto client = make_client();
        EXPECT_FALSE(client->upload(local / "disk.img", remote, TransferFlags::none));
    }
    EXPECT_THAT(errors(), ElementsAre("cannot copy " + (local / "disk.img").string() +
                                      ": the connection was lost"));
    EXPECT_EQ(read_file(remote / "disk.img"), "old");
    ASSERT_THAT(partials(), SizeIs(1)) << "the server went before it could be removed";

    sshd.start();
    auto client = make_client();
    ASSERT_TRUE(client->upload(local / "disk.img", remote, TransferFlags::none)) << errors().back();
    EXPECT_TRUE(read_file(remote / "disk.img") == content);
    EXPECT_THAT(partials(), IsEmpty());
    EXPECT_EQ(read_file(remote / ".other.abcdefgh.part"), "not a copy of disk.img");
}

// A tree's download cut off by a lost connection ends at once with one message. Every file on the
// host is whole (the old one or the new), and no hidden copy stays beside any.
TEST_F(SFTPTreeTest, a_connection_lost_part_way_ends_a_tree_download_with_one_message)
{
    constexpr int count = 120;
    const auto name = [](int i) { return fmt::format("d{}/f{}", i % 3, i); };
    for (int i = 0; i < count; ++i)
    {
        fs::create_directories(remote / "tree" / fmt::format("d{}", i % 3));
        write_file(remote / "tree" / name(i), random_bytes(100000 + i, i));
    }
    fs::create_directories(local / "tree/d1");
    write_file(local / "tree" / name(100), "old");

    {
        ReplacedSingleton<Libssh, MockLibssh> lib;
        int reads = 0;
        ON_CALL(*lib, sftp_aio_wait_read)
            .WillByDefault(
                [&](sftp_aio* aio, void* buffer, size_t length) -> ssize_t
                {
                    if (++reads == 40)
                        sshd.kill_with_connections();
                    return lib->Libssh::sftp_aio_wait_read(aio, buffer, length);
                });
        auto client = make_client();
        EXPECT_FALSE(client->download(remote / "tree", local.path(), recursive));
    }
    EXPECT_THAT(errors(), ElementsAre("cannot copy " + (remote / "tree").string() +
                                      ": the connection was lost"));
    int complete = 0;
    for (const auto& entry : fs::recursive_directory_iterator{local.path()})
    {
        const auto file = entry.path().filename().string();
        EXPECT_FALSE(file.starts_with(".")) << entry.path();
        if (!entry.is_regular_file() || file.starts_with("."))
            continue;
        const auto relative = entry.path().lexically_relative(local / "tree");
        if (relative == name(100) && read_file(entry.path()) == "old")
            continue;
        EXPECT_TRUE(read_file(entry.path()) == read_file(remote / "tree" / relative)) << relative;
        ++complete;
    }
    EXPECT_LT(complete, count) << "the connection went before the end";

    sshd.start();
    auto client = make_client();
    ASSERT_TRUE(client->download(remote / "tree", local.path(), recursive)) << errors().back();
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(read_file(local / "tree" / name(i)) == read_file(remote / "tree" / name(i)))
            << i;
}

// A rename that the server refuses where renames replace their target says that the target must
// stay: it is not removed to make way.
TEST_F(SFTPTest, a_refused_replacing_rename_keeps_the_target)
{
    write_file(local / "source", "new");
    write_file(remote / "target", "old");
    ReplacedSingleton<Libssh, MockLibssh> lib;
    ON_CALL(*lib, sftp_rename).WillByDefault(Return(SSH_ERROR));

    auto client = make_client();
    EXPECT_FALSE(client->upload(local / "source", remote / "target", TransferFlags::none));
    EXPECT_EQ(read_file(remote / "target"), "old");
    EXPECT_THAT(names_in(remote), ElementsAre("target"));
}

// A close that reports a failure (a write the server could not finish) means the copy may be
// short: it never replaces the target.
TEST_F(SFTPTest, a_failed_close_keeps_the_target_and_removes_the_copy)
{
    write_file(local / "source", random_bytes(1 << 20, 12));
    write_file(remote / "target", "old", fs::perms(0640));
    ReplacedSingleton<Libssh, MockLibssh> lib;
    ON_CALL(*lib, sftp_close)
        .WillByDefault(
            [&](sftp_file file)
            {
                lib->Libssh::sftp_close(file);
                return SSH_ERROR;
            });
    ON_CALL(*lib, sftp_request_error).WillByDefault(Return("SFTP server: Failure"));

    auto client = make_client();
    EXPECT_FALSE(client->upload(local / "source", remote / "target", TransferFlags::none));
    EXPECT_EQ(read_file(remote / "target"), "old");
    EXPECT_EQ(mode_of(remote / "target"), 0640u);
    EXPECT_THAT(names_in(remote), ElementsAre("target"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_THAT(errors()[0],
                StartsWith("cannot write to remote file " + (remote / "target").string()));
}

TEST_F(SFTPTest, a_folder_is_copied_only_when_recursion_is_asked_for)
{
    fs::create_directories(local / "d");
    fs::create_directories(remote / "r");
    auto client = make_client();
    EXPECT_FALSE(client->upload(local / "d", remote, TransferFlags::none));
    EXPECT_FALSE(client->download(remote / "r", local.path(), make_parent));
    EXPECT_FALSE(fs::exists(remote / "d"));
    EXPECT_FALSE(fs::exists(local / "r"));
    EXPECT_THAT(errors(), ElementsAre("omitting local directory " + (local / "d").string() +
                                          ": recursive mode not specified",
                                      "omitting remote directory " + (remote / "r").string() +
                                          ": recursive mode not specified"));
    // A failed source does not stop the next one.
    write_file(local / "f", "f");
    EXPECT_TRUE(client->upload(local / "f", remote, TransferFlags::none));
}

struct TargetCase
{
    std::string name;
    // Sets up both sides below the test's local and remote roots (L and R).
    std::function<void(const fs::path& L, const fs::path& R)> setup;
    bool upload;
    std::string source; // relative to the source side's root
    std::string target; // relative to the target side's root; "-" for an empty target
    TransferFlags flags;
    std::string written; // relative to the target side's root, empty when the copy must fail
    std::string error;   // the logged message, with <L> and <R> standing for the roots
};

class SFTPTargetTest : public SFTPTest, public WithParamInterface<TargetCase>
{
};

std::string with_roots(std::string text, const fs::path& L, const fs::path& R)
{
    for (auto [token, root] : {std::pair{"<L>", L}, std::pair{"<R>", R}})
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, 3, root.string());
    return text;
}

TEST_P(SFTPTargetTest, resolves_the_target_as_the_four_cases_say)
{
    const auto& c = GetParam();
    const auto L = local.path();
    const auto& R = remote;
    fs::create_directories(L / "src_dir/inner");
    write_file(L / "src_dir/inner/f", "tree");
    write_file(L / "src_file", "file");
    fs::create_directories(R / "src_dir/inner");
    write_file(R / "src_dir/inner/f", "tree");
    write_file(R / "src_file", "file");
    if (c.setup)
        c.setup(L, R);

    auto client = make_client();
    const auto& source_root = c.upload ? L : R;
    const auto& target_root = c.upload ? R : L;
    const fs::path target = c.target == "-" ? fs::path{} : target_root / c.target;
    const bool ok = c.upload ? client->upload(source_root / c.source, target, c.flags)
                             : client->download(source_root / c.source, target, c.flags);

    if (c.written.empty())
    {
        EXPECT_FALSE(ok);
        EXPECT_THAT(errors(), ElementsAre(StartsWith(with_roots(c.error, L, R))));
        return;
    }
    ASSERT_TRUE(ok) << errors().at(0);
    const auto written =
        c.target == "-" ? sshd.directory() / "home" / c.written : target_root / c.written;
    EXPECT_EQ(read_file(fs::is_directory(written) ? written / "inner/f" : written),
              fs::is_directory(written) ? "tree" : "file")
        << written;
}

const auto make_dir = [](std::string dir)
{
    return [dir](const fs::path& L, const fs::path& R)
    { fs::create_directories((dir[0] == 'L' ? L : R) / dir.substr(2)); };
};
const auto make_file = [](std::string file)
{
    return [file](const fs::path& L, const fs::path& R)
    {
        const auto path = (file[0] == 'L' ? L : R) / file.substr(2);
        fs::create_directories(path.parent_path());
        write_file(path, "in the way");
    };
};
const auto none = TransferFlags::none;

INSTANTIATE_TEST_SUITE_P(
    Cases, SFTPTargetTest,
    Values(
        // A file downloaded...
        TargetCase{"file_down_into_dir", make_dir("L/d"), false, "src_file", "d", none,
                   "d/src_file", ""},
        TargetCase{"file_down_to_new_name", {}, false, "src_file", "new", none, "new", ""},
        TargetCase{"file_down_over_file", make_file("L/old"), false, "src_file", "old", none, "old",
                   ""},
        TargetCase{"file_down_missing_parent",
                   {},
                   false,
                   "src_file",
                   "no/such",
                   none,
                   "",
                   "local target does not exist"},
        TargetCase{
            "file_down_make_parent", {}, false, "src_file", "no/such", make_parent, "no/such", ""},
        TargetCase{"file_down_make_parent_of_a_folder",
                   {},
                   false,
                   "src_file",
                   "no/such/",
                   make_parent,
                   "no/such/src_file",
                   ""},
        TargetCase{"file_down_onto_dir_of_its_name", make_dir("L/d/src_file/"), false, "src_file",
                   "d", none, "",
                   "cannot overwrite local directory <L>/d/src_file with non-directory"},
        // A file uploaded...
        TargetCase{"file_up_into_dir", make_dir("R/d"), true, "src_file", "d", none, "d/src_file",
                   ""},
        TargetCase{"file_up_empty_target", {}, true, "src_file", "-", none, "src_file", ""},
        TargetCase{"file_up_missing_parent",
                   {},
                   true,
                   "src_file",
                   "no/such",
                   none,
                   "",
                   "remote target does not exist"},
        TargetCase{
            "file_up_make_parent", {}, true, "src_file", "no/such", make_parent, "no/such", ""},
        TargetCase{"file_up_make_parent_of_a_folder",
                   {},
                   true,
                   "src_file",
                   "no/such/",
                   make_parent,
                   "no/such/src_file",
                   ""},
        TargetCase{"file_up_onto_dir_of_its_name", make_dir("R/d/src_file/"), true, "src_file", "d",
                   none, "",
                   "cannot overwrite remote directory \"<R>/d/src_file\" with non-directory"},
        // A directory downloaded...
        TargetCase{"dir_down_into_dir", make_dir("L/d"), false, "src_dir", "d", recursive,
                   "d/src_dir", ""},
        TargetCase{"dir_down_to_new_name", {}, false, "src_dir", "new", recursive, "new", ""},
        TargetCase{"dir_down_make_parent",
                   {},
                   false,
                   "src_dir",
                   "a/b",
                   recursive | make_parent,
                   "a/b",
                   ""},
        TargetCase{"dir_down_onto_file", make_file("L/f"), false, "src_dir", "f", recursive, "",
                   "cannot overwrite local non-directory <L>/f with directory"},
        TargetCase{"dir_down_onto_file_of_its_name", make_file("L/d/src_dir"), false, "src_dir",
                   "d", recursive, "",
                   "cannot overwrite local non-directory <L>/d/src_dir with directory"},
        TargetCase{"dir_down_missing_parent",
                   {},
                   false,
                   "src_dir",
                   "a/b",
                   recursive,
                   "",
                   "cannot create local directory <L>/a/b: "},
        // A directory uploaded...
        TargetCase{"dir_up_into_dir", make_dir("R/d"), true, "src_dir", "d", recursive, "d/src_dir",
                   ""},
        TargetCase{"dir_up_to_new_name", {}, true, "src_dir", "new", recursive, "new", ""},
        TargetCase{"dir_up_make_parent",
                   {},
                   true,
                   "src_dir",
                   "a/b/c",
                   recursive | make_parent,
                   "a/b/c",
                   ""},
        TargetCase{"dir_up_onto_file", make_file("R/f"), true, "src_dir", "f", recursive, "",
                   "cannot overwrite remote non-directory <R>/f with directory"},
        TargetCase{"dir_up_onto_file_of_its_name", make_file("R/d/src_dir"), true, "src_dir", "d",
                   recursive, "",
                   "cannot overwrite remote non-directory \"<R>/d/src_dir\" with directory"},
        TargetCase{"dir_up_missing_parent",
                   {},
                   true,
                   "src_dir",
                   "a/b",
                   recursive,
                   "",
                   "cannot create remote directory <R>/a/b: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(SFTPTest, remote_directory_chains_stop_at_a_file)
{
    write_file(remote / "a_file", "x");
    auto client = make_client();
    EXPECT_FALSE(client->upload(local.path(), remote / "a_file/below", recursive | make_parent));
    // The chain of an absolute path starts at the root, whose slash the next level doubles.
    EXPECT_THAT(errors(), ElementsAre("cannot overwrite remote non-directory \"/" +
                                      (remote / "a_file").string() + "\" with directory"));
}

TEST_F(SFTPTest, streams_go_to_a_named_file_or_into_a_directory_and_come_back)
{
    auto client = make_client();
    std::istringstream first{"streamed"};
    client->upload_stream(first, remote, false);
    EXPECT_EQ(read_file(remote / stream_file_name), "streamed");

    std::istringstream second{"named"};
    client->upload_stream(second, remote / "named", false, 0600);
    EXPECT_EQ(mode_of(remote / "named"), 0600u);

    std::ostringstream out;
    client->download_stream(remote / "named", out);
    EXPECT_EQ(out.str(), "named");

    std::ostringstream missing;
    EXPECT_THAT([&] { client->download_stream(remote / "missing", missing); },
                ThrowsMessage<SFTPError>(
                    StartsWith("cannot open remote file " + (remote / "missing").string() + ": ")));
    std::istringstream third{"x"};
    EXPECT_THAT([&] { client->upload_stream(third, remote / "no/such/file", false); },
                ThrowsMessage<SFTPError>(StrEq("remote target does not exist")));
}

TEST_F(SFTPTest, tells_remote_directories_from_the_rest)
{
    fs::create_directories(remote / "d");
    write_file(remote / "f", "");
    fs::create_directory_symlink("d", remote / "link_to_d");
    auto client = make_client();
    EXPECT_TRUE(client->is_remote_directory(remote / "d"));
    EXPECT_TRUE(client->is_remote_directory(remote / "link_to_d"));
    EXPECT_FALSE(client->is_remote_directory(remote / "f"));
    EXPECT_FALSE(client->is_remote_directory(remote / "missing"));
}

TEST_F(SFTPTest, a_server_without_the_sftp_subsystem_fails_the_construction)
{
    SshdServer no_sftp{{.extra_config = {"Match all", "ForceCommand /bin/false"}}};
    EXPECT_THROW(
        SFTPClient(no_sftp.host(), no_sftp.port(), no_sftp.user(), no_sftp.client_private_key()),
        SSHException);
}
// The SFTP session of a native mount's credential upload pins the instance's host key like every
// other daemon session: a server that shows another key gets nothing.
TEST_F(SFTPTest, a_pinned_session_refuses_a_server_whose_host_key_changed)
{
    TempDir instance;
    const auto pin = instance / KnownHostKey::file_name;
    {
        SFTPClient first{sshd.host(), sshd.port(), sshd.user(), sshd.client_private_key(), pin};
        std::istringstream content{"first"};
        first.upload_stream(content, remote / "first.txt", false, 0600);
    }
    ASSERT_TRUE(KnownHostKey{pin}.recorded());

    sshd.restart(/*new_host_key=*/true);
    EXPECT_THROW((SFTPUtils::instance().make_client(sshd.host(), sshd.port(), sshd.user(),
                                                    sshd.client_private_key(), pin)),
                 SSHHostKeyMismatch);
    EXPECT_TRUE(fs::exists(remote / "first.txt"));
}
} // namespace
} // namespace kestrovia::test
