// Identifier maps: what the instance sees of host owners, what it may touch, and who owns what it
// creates or re-owns.
#include "sftp_server_fixture.h"
#include "support/file_text.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::test;

namespace
{
constexpr int host_user = 4242;
constexpr int host_group = 4343;
constexpr uint32_t unmapped = 4294967295u; // -1 on the wire

std::pair<uid_t, gid_t> owner_of(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid};
}

void give(const fs::path& path, int uid, int gid)
{
    ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0) << path;
}

TEST_F(SftpServerTest, lookupsInBothDirections)
{
    make_server({{1000, -1}, {-2, 7}, {5, 6}, {5, 9}}, {{-2, -1}}, 1000, 1001);

    struct Case
    {
        int got;
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {server->mapped_uid_for(-2), 1000, "no identifier is the default, whatever the map says"},
        {server->mapped_uid_for(1000), 1000, "-1 stands for the default"},
        {server->mapped_uid_for(5), 6, "the first pair decides"},
        {server->mapped_uid_for(1001), -1, "no pair: not mapped"},
        {server->mapped_gid_for(-2), 1001, "the group default"},
        {server->mapped_gid_for(0), -1, "no group pair"},
        {server->reverse_uid_for(6, 6), 5, "back through the first pair"},
        {server->reverse_uid_for(1000, 1000), 1000, "back through -1 to the default's host id"},
        {server->reverse_uid_for(77, 6), 5, "the fallback's pair"},
        {server->reverse_uid_for(77, 77), 77, "nothing named: unchanged"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

class HostOwners : public SftpServerTest
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving files to other users needs root";
        give(source(), host_user, host_group);
        write_text(source() / "own", "own");
        give(source() / "own", host_user, host_group);
        write_text(source() / "foreign", "foreign");
        give(source() / "foreign", 5555, 5555);
        make_server({{host_user, -1}, {4444, 2000}}, {{host_group, -1}}, 1000, 1001);
    }
};

TEST_F(HostOwners, theInstanceSeesMappedOwnersAndTouchesOnlyMappedFiles)
{
    const auto own = request(Request{SSH_FXP_STAT}.path(source() / "own"));
    EXPECT_EQ(own.attr.uid, 1000u);
    EXPECT_EQ(own.attr.gid, 1001u);

    // A file of someone the maps do not name can be seen, but not opened, listed into, or removed.
    const auto foreign = request(Request{SSH_FXP_STAT}.path(source() / "foreign"));
    EXPECT_EQ(foreign.attr.uid, unmapped);
    EXPECT_EQ(foreign.attr.gid, unmapped);
    const auto refused =
        request(Request{SSH_FXP_OPEN}.path(source() / "foreign").flags(SSH_FXF_READ));
    EXPECT_EQ(refused.status, SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(refused.message, "permission denied");
    EXPECT_EQ(status_of(Request{SSH_FXP_REMOVE}.path(source() / "foreign")),
              SSH_FX_PERMISSION_DENIED);
    EXPECT_TRUE(fs::exists(source() / "foreign"));
}

TEST_F(HostOwners, whatTheInstanceCreatesBelongsToTheFoldersOwner)
{
    open(source() / "new", SSH_FXF_WRITE | SSH_FXF_CREAT, 0644);
    EXPECT_EQ(owner_of(source() / "new"), std::make_pair(uid_t{host_user}, gid_t{host_group}));
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(source() / "dir")), SSH_FX_OK);
    EXPECT_EQ(owner_of(source() / "dir"), std::make_pair(uid_t{host_user}, gid_t{host_group}));

    // A link too, which the instance can then read and remove like anything else of its own.
    EXPECT_EQ(status_of(Request{SSH_FXP_SYMLINK}.path("own").data((source() / "link").string())),
              SSH_FX_OK);
    EXPECT_EQ(owner_of(source() / "link"), std::make_pair(uid_t{host_user}, gid_t{host_group}));
    const auto text = request(Request{SSH_FXP_READLINK}.path(source() / "link"));
    ASSERT_EQ(text.kind, Reply::Kind::names) << text.status;
    EXPECT_EQ(text.names.at(0).file_name, "own");
    EXPECT_EQ(status_of(Request{SSH_FXP_REMOVE}.path(source() / "link")), SSH_FX_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source() / "link")));

    // Opening what exists re-owns nothing.
    give(source() / "own", 4444, host_group);
    open(source() / "own", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_EQ(owner_of(source() / "own"), std::make_pair(uid_t{4444}, gid_t{host_group}));
}

TEST_F(SftpServerTest, whatTheInstanceCreatesBelongsToTheFoldersOwnerWhateverTheMapsCross)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    // Two host users who stand for each other in the instance: the folder's owner is a host
    // identifier, never one of the instance's to be looked up backwards.
    make_server({{host_user, 5555}, {5555, host_user}}, {{host_group, 6666}, {6666, host_group}});
    for (const auto& [owner, group] : {std::pair{host_user, host_group}, std::pair{5555, 6666}})
    {
        const auto folder = source() / std::to_string(owner);
        fs::create_directories(folder);
        give(folder, owner, group);
        open(folder / "new", SSH_FXF_WRITE | SSH_FXF_CREAT, 0644);
        EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(folder / "dir")), SSH_FX_OK);
        EXPECT_EQ(status_of(Request{SSH_FXP_SYMLINK}.path("new").data((folder / "link").string())),
                  SSH_FX_OK);
        for (const auto* name : {"new", "dir", "link"})
            EXPECT_EQ(owner_of(folder / name), std::make_pair(uid_t(owner), gid_t(group)))
                << folder / name;
    }
}

// A folder of someone the maps do not name takes no new name from the instance: not by creation,
// nor by moving or linking in what the instance may touch.
TEST_F(HostOwners, aFolderOfAnUnmappedOwnerTakesNoNewNames)
{
    const auto foreign = source() / "foreign-folder";
    fs::create_directories(foreign);
    give(foreign, 5555, 5555);
    const auto hardlink = [&](const fs::path& to)
    {
        return Request{SSH_FXP_EXTENDED}
            .extension("hardlink@openssh.com")
            .path(source() / "own")
            .data(to.string());
    };

    EXPECT_EQ(
        status_of(
            Request{SSH_FXP_OPEN}.path(foreign / "created").flags(SSH_FXF_WRITE | SSH_FXF_CREAT)),
        SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(foreign / "made")), SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(
        status_of(
            Request{SSH_FXP_RENAME}.path(source() / "own").data((foreign / "moved").string())),
        SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(Request{SSH_FXP_EXTENDED}
                            .extension("posix-rename@openssh.com")
                            .path(source() / "own")
                            .data((foreign / "moved").string())),
              SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(hardlink(foreign / "linked")), SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(
        status_of(Request{SSH_FXP_SYMLINK}.path("../own").data((foreign / "pointer").string())),
        SSH_FX_PERMISSION_DENIED);
    EXPECT_TRUE(fs::is_empty(foreign));
    EXPECT_EQ(read_text(source() / "own"), "own");

    // Into the instance's own folders all of them go.
    EXPECT_EQ(status_of(hardlink(source() / "linked")), SSH_FX_OK);
    EXPECT_EQ(status_of(Request{SSH_FXP_SYMLINK}.path("own").data((source() / "pointer").string())),
              SSH_FX_OK);
    EXPECT_EQ(
        status_of(
            Request{SSH_FXP_RENAME}.path(source() / "own").data((source() / "moved").string())),
        SSH_FX_OK);
    EXPECT_EQ(read_text(source() / "moved"), "own");
}

// The server writes as root; without the capability to keep set-id bits, whatever the instance
// writes into or cuts of a host file takes them off it, as the kernel does for any user's writes.
TEST_F(HostOwners, whatTheInstanceWritesLosesItsSetIdBits)
{
    for (const auto* name : {"written", "truncated", "resized"})
    {
        write_text(source() / name, "#!/bin/sh\n");
        give(source() / name, host_user, host_group);
        ASSERT_EQ(::chmod((source() / name).c_str(), 06755), 0);
    }
    std::thread serving{
        [this]
        {
            ASSERT_TRUE(kestrovia::give_up_keeping_set_id_bits());
            const auto written = open(source() / "written", SSH_FXF_WRITE);
            EXPECT_EQ(status_of(Request{SSH_FXP_WRITE}.handle(written).data("x")), SSH_FX_OK);
            open(source() / "truncated", SSH_FXF_WRITE | SSH_FXF_TRUNC);
            sftp_attributes_struct size{};
            size.flags = SSH_FILEXFER_ATTR_SIZE;
            size.size = 2;
            EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(source() / "resized").attr(size)),
                      SSH_FX_OK);
        }};
    serving.join();
    for (const auto* name : {"written", "truncated", "resized"})
    {
        struct stat info
        {
        };
        ASSERT_EQ(::stat((source() / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
    }
}

TEST_F(HostOwners, ownershipChangesGoOnlyToMappedIdentifiers)
{
    sftp_attributes_struct attr{};
    attr.flags = SSH_FILEXFER_ATTR_UIDGID;
    attr.uid = 2000;
    attr.gid = unmapped; // unchanged
    EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(source() / "own").attr(attr)), SSH_FX_OK);
    EXPECT_EQ(owner_of(source() / "own"), std::make_pair(uid_t{4444}, gid_t{host_group}));

    // The instance user's own identifiers go back to the host user they stand for.
    give(source() / "own", host_user, host_group);
    attr.uid = 1000;
    attr.gid = 1001;
    EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(source() / "own").attr(attr)), SSH_FX_OK);
    EXPECT_EQ(owner_of(source() / "own"), std::make_pair(uid_t{host_user}, gid_t{host_group}));

    // root is not in the maps: the whole request is refused before any of it is applied.
    attr.flags = SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_SIZE;
    attr.uid = 0;
    attr.gid = 1001;
    attr.size = 0;
    EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(source() / "own").attr(attr)),
              SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(owner_of(source() / "own"), std::make_pair(uid_t{host_user}, gid_t{host_group}));
    EXPECT_EQ(read_text(source() / "own"), "own");
}

TEST_F(SftpServerTest, withoutAUserMapNothingIsTouchedButEverythingCanBeSeen)
{
    write_text(source() / "file", "x");
    make_server({}, {{static_cast<int>(::getegid()), -1}});

    EXPECT_EQ(status_of(Request{SSH_FXP_OPEN}.path(source() / "file").flags(SSH_FXF_READ)),
              SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(Request{SSH_FXP_OPENDIR}.path(source())), SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(source() / "d")), SSH_FX_PERMISSION_DENIED);
    const auto stat = request(Request{SSH_FXP_STAT}.path(source() / "file"));
    EXPECT_EQ(stat.kind, Reply::Kind::attrs);
    EXPECT_EQ(stat.attr.uid, unmapped);
}
} // namespace
