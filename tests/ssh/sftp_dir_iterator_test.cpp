/*
 * Checks a recursive remote directory walk over a live SFTP session, comparing what the iterator
 * yields with trees built on disk under the remote folder. The fixture opens the session, and its
 * walk helper drains an iterator into name and type pairs, turning each SFTPError into a pair as
 * well, so results and failures are compared in one list. The last test puts a mock in front of
 * libssh to force failures below the root and shows that the walk carries on past them.
 */
#include "mocks/mock_libssh.h"
#include "sftp_test_support.h"
#include "support/replaced_singleton.h"

#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/sftp_dir_iterator.h>
#include <kestrovia/ssh/sftp_error.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>

using namespace testing;

namespace kestrovia::test
{
namespace
{
class SFTPDirIteratorTest : public SFTPTest
{
protected:
    SFTPDirIteratorTest()
    {
        // The SFTP handshake has to succeed before any directory call. It runs here against the
        // Libssh instance in place before a test body can swap in a mock.
        sftp = kv_sftp_new(session.native_handle());
        EXPECT_EQ(Libssh::instance().sftp_init(sftp.get()), SSH_OK);
    }

    // Every entry the walk hands out: its full name and type.
    std::vector<std::pair<std::string, int>> walk(const std::string& root)
    {
        std::vector<std::pair<std::string, int>> entries;
        SFTPDirIterator it{sftp.get(), root};
        while (it.has_next())
        {
            // A throw from next() must still move the iterator on, or this loop would not end. The
            // message is stored with -1, which no real entry type uses, so a failure cannot pass
            // for a file.
            try
            {
                auto entry = it.next();
                entries.emplace_back(entry->name, entry->type);
            }
            catch (const SFTPError& e)
            {
                entries.emplace_back(e.what(), -1);
            }
        }
        // Once has_next() is false, next() gives null rather than throwing.
        EXPECT_EQ(it.next(), nullptr);
        return entries;
    }

    SSHClientKeyProvider keys{sshd.client_private_key()};
    PlainSSHSession session{sshd.host(), sshd.port(), sshd.user(), keys};
    // Declared last so that it is destroyed first, while the session it was made from is still
    // alive.
    SFTPSessionUPtr sftp;
};

TEST_F(SFTPDirIteratorTest, walks_depth_first_with_full_names_and_does_not_enter_links)
{
    fs::create_directories(remote / "r/a/b");
    write_file(remote / "r/a/x", "");
    write_file(remote / "r/a/b/y", "");
    write_file(remote / "r/.profile", "");
    // The target is relative to the link's own folder, so it resolves to r/a. Following it would
    // add names such as /link/x and break the exact match below.
    fs::create_directory_symlink("a", remote / "r/link");

    const auto root = (remote / "r").string();
    const auto entries = walk(root);
    // Types are 1 for a file, 2 for a directory and 3 for a link. Siblings may arrive in whatever
    // order the server lists them, so only parent before child is checked afterwards.
    EXPECT_THAT(entries,
                UnorderedElementsAre(Pair(root + "/a", 2), Pair(root + "/a/x", 1),
                                     Pair(root + "/a/b", 2), Pair(root + "/a/b/y", 1),
                                     Pair(root + "/.profile", 1), Pair(root + "/link", 3)));
    // Each directory comes before everything in it.
    auto position = [&](const std::string& name)
    {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const auto& e) { return e.first == root + name; }) -
               entries.begin();
    };
    EXPECT_LT(position("/a"), position("/a/x"));
    EXPECT_LT(position("/a"), position("/a/b"));
    EXPECT_LT(position("/a/b"), position("/a/b/y"));

    // The root's text is used as given.
    EXPECT_THAT(walk(root + "/"), Contains(Pair(root + "//a", 2)));
}

TEST_F(SFTPDirIteratorTest, an_empty_root_has_nothing_and_a_missing_or_file_root_cannot_open)
{
    fs::create_directories(remote / "empty");
    write_file(remote / "file", "");
    EXPECT_THAT(walk((remote / "empty").string()), IsEmpty());
    // Both roots fail in the constructor, before has_next() or next() can be called.
    for (const auto& root : {remote / "missing", remote / "file"})
        EXPECT_THAT([&] { SFTPDirIterator(sftp.get(), root); },
                    ThrowsMessage<SFTPError>(
                        StartsWith("cannot open remote directory '" + root.string() + "': ")));
}

TEST_F(SFTPDirIteratorTest, a_failing_subdirectory_or_a_bad_name_costs_only_that_entry)
{
    // All of it one level down, so that the walk's first entry (fetched at construction) is sound.
    fs::create_directories(remote / "r/sub/bad");
    fs::create_directories(remote / "r/sub/unreadable");
    // These inner files would show up as extra entries if the walk got into either folder.
    write_file(remote / "r/sub/bad/inside", "");
    write_file(remote / "r/sub/unreadable/inside", "");
    write_file(remote / "r/sub/good", "");
    const auto top = (remote / "r").string();
    const auto root = top + "/sub";

    ReplacedSingleton<Libssh, MockLibssh> lib;
    EXPECT_CALL(*lib, sftp_opendir(_, StrEq(root + "/bad"))).WillOnce(Return(nullptr));
    // The unreadable folder opens, but its first read fails without reaching its end.
    sftp_dir unreadable = nullptr;
    // The qualified call runs the real function, and the handle is kept so that the read hook
    // below can recognise this folder.
    EXPECT_CALL(*lib, sftp_opendir(_, StrEq(root + "/unreadable")))
        .WillOnce(Invoke([&](sftp_session s, const char* path)
                         { return unreadable = lib->Libssh::sftp_opendir(s, path); }));
    EXPECT_CALL(*lib, sftp_readdir(_, _))
        .WillRepeatedly(Invoke(
            [&](sftp_session s, sftp_dir d)
            {
                // Null also marks a normal end of listing, so the iterator has to tell the two
                // apart by whether the end was reached.
                if (d == unreadable)
                    return static_cast<sftp_attributes>(nullptr);
                auto* entry = lib->Libssh::sftp_readdir(s, d);
                // The server names "good" "g/ood": a name that is not one component.
                if (entry && std::strcmp(entry->name, "good") == 0)
                {
                    // The name is heap memory released along with the entry, so its replacement
                    // must come from the C allocator too.
                    std::free(entry->name);
                    entry->name = ::strdup("g/ood");
                }
                return entry;
            }));

    // A folder that cannot be opened yields its error in place of its entry, so /bad has no pair
    // with type 2. One that opens but cannot be read yields both, so /unreadable appears twice.
    EXPECT_THAT(
        walk(top),
        UnorderedElementsAre(
            Pair(root, 2),
            Pair(StartsWith("cannot open remote directory '" + root + "/bad': "), -1),
            Pair(root + "/unreadable", 2),
            Pair(StartsWith("cannot read remote directory '" + root + "/unreadable': "), -1),
            Pair("remote entry name is not a single path component: \"g/ood\"", -1)));
}
} // namespace
} // namespace kestrovia::test
