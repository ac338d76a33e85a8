// The server as a peer sees it: raw SFTP packets on a real SSH channel, one row per request with
// the answer it must get and what must be on the disk afterwards. Every row runs on a fixture of
// its own, and the session must still answer afterwards.
#include "sftp_wire.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::test;

namespace
{
bool present(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

mode_t mode_of(const fs::path& path)
{
    struct stat info
    {
    };
    ::lstat(path.c_str(), &info);
    return info.st_mode;
}

// The fixture of every row: share/ is served, outside/ lies beside it.
//   share/file, share/folder/, share/empty/, share/to-folder -> folder, share/dangling -> missing,
//   share/out -> ../outside, share/sticky/ (sticky, everybody's) holding sticky/file, and
//   outside/canary; everything belongs to the test's user.
class Playground
{
public:
    Playground()
    {
        // Open to everybody's look-ups, for the rows served with another user's rights.
        fs::permissions(dir.path(), static_cast<fs::perms>(0755));
        fs::create_directories(share() / "folder");
        fs::create_directories(share() / "empty");
        fs::create_directories(outside());
        write_text(share() / "file", "file");
        write_text(share() / "folder/inner", "inner");
        write_text(outside() / "canary", "canary");
        fs::create_symlink("folder", share() / "to-folder");
        fs::create_symlink("missing", share() / "dangling");
        fs::create_symlink("../outside", share() / "out");
        fs::create_directories(share() / "sticky");
        fs::permissions(share() / "sticky", static_cast<fs::perms>(01777));
        write_text(share() / "sticky/file", "kept");
    }

    fs::path share() const { return dir / "share"; }
    fs::path outside() const { return dir / "outside"; }

private:
    TempDir dir;
};

struct Row
{
    const char* what;
    uint8_t type;
    std::function<std::string(const Playground&)> fields;
    uint8_t answer; // SSH_FXP_STATUS, or the packet type of a success with data
    uint32_t status;
    std::function<void(const Playground&, const WirePacket&)> afterwards;
    // Served with the rights of an unprivileged user rather than the test's.
    bool as_nobody{false};
};

std::string at(const Playground& p, const char* name)
{
    return str((p.share() / name).string());
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> table{
        {"RMDIR of a file leaves it", SSH_FXP_RMDIR, [](auto& p) { return at(p, "file"); },
         SSH_FXP_STATUS, SSH_FX_FAILURE,
         [](auto& p, auto&) { EXPECT_EQ(read_text(p.share() / "file"), "file"); }},
        {"RMDIR of a link to a folder leaves both", SSH_FXP_RMDIR,
         [](auto& p) { return at(p, "to-folder"); }, SSH_FXP_STATUS, SSH_FX_FAILURE,
         [](auto& p, auto&)
         {
             EXPECT_TRUE(fs::is_symlink(p.share() / "to-folder"));
             EXPECT_TRUE(fs::exists(p.share() / "folder/inner"));
         }},
        {"RMDIR of an empty folder", SSH_FXP_RMDIR, [](auto& p) { return at(p, "empty"); },
         SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&) { EXPECT_FALSE(present(p.share() / "empty")); }},
        {"RMDIR of a missing path", SSH_FXP_RMDIR, [](auto& p) { return at(p, "missing"); },
         SSH_FXP_STATUS, SSH_FX_NO_SUCH_FILE, nullptr},
        {"REMOVE of an empty folder leaves it", SSH_FXP_REMOVE,
         [](auto& p) { return at(p, "empty"); }, SSH_FXP_STATUS, SSH_FX_FAILURE,
         [](auto& p, auto&) { EXPECT_TRUE(fs::is_directory(p.share() / "empty")); }},
        {"REMOVE of a file", SSH_FXP_REMOVE, [](auto& p) { return at(p, "file"); }, SSH_FXP_STATUS,
         SSH_FX_OK, [](auto& p, auto&) { EXPECT_FALSE(present(p.share() / "file")); }},
        {"REMOVE of a dangling link", SSH_FXP_REMOVE, [](auto& p) { return at(p, "dangling"); },
         SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&) { EXPECT_FALSE(present(p.share() / "dangling")); }},
        {"REMOVE of a link that leads out takes the link only", SSH_FXP_REMOVE,
         [](auto& p) { return at(p, "out"); }, SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&)
         {
             EXPECT_FALSE(present(p.share() / "out"));
             EXPECT_EQ(read_text(p.outside() / "canary"), "canary");
         }},
        {"REMOVE through a link that leads out", SSH_FXP_REMOVE,
         [](auto& p) { return at(p, "out/canary"); }, SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED,
         [](auto& p, auto&) { EXPECT_EQ(read_text(p.outside() / "canary"), "canary"); }},
        {"STAT of a dangling link", SSH_FXP_STAT, [](auto& p) { return at(p, "dangling"); },
         SSH_FXP_STATUS, SSH_FX_NO_SUCH_FILE, nullptr},
        {"LSTAT of a dangling link", SSH_FXP_LSTAT, [](auto& p) { return at(p, "dangling"); },
         SSH_FXP_ATTRS, 0, [](auto&, auto& reply) { EXPECT_EQ(reply.permissions(), 0120777u); }},
        {"STAT through a link that leads out", SSH_FXP_STAT,
         [](auto& p) { return at(p, "out/canary"); }, SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED,
         nullptr},
        {"MKDIR without permissions makes mode 0", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "made") + attrs(); }, SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&) { EXPECT_EQ(mode_of(p.share() / "made"), S_IFDIR | 0u); }},
        {"MKDIR with permissions", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "made") + attrs(0750); }, SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&) { EXPECT_EQ(mode_of(p.share() / "made"), S_IFDIR | 0750u); }},
        {"MKDIR of an existing folder", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "folder") + attrs(0755); }, SSH_FXP_STATUS, SSH_FX_FAILURE,
         nullptr},
        {"MKDIR below a missing folder", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "no/made") + attrs(0755); }, SSH_FXP_STATUS,
         SSH_FX_NO_SUCH_FILE, nullptr},
        {"MKDIR through a link that leads out", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "out/made") + attrs(0755); }, SSH_FXP_STATUS,
         SSH_FX_PERMISSION_DENIED,
         [](auto& p, auto&) { EXPECT_FALSE(present(p.outside() / "made")); }},
        {"MKDIR in a folder the server may not write", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "folder/made") + attrs(0755); }, SSH_FXP_STATUS,
         SSH_FX_PERMISSION_DENIED,
         [](auto& p, auto&) { EXPECT_FALSE(present(p.share() / "folder/made")); }, true},
        {"REMOVE of another's file in a sticky folder", SSH_FXP_REMOVE,
         [](auto& p) { return at(p, "sticky/file"); }, SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED,
         [](auto& p, auto&) { EXPECT_EQ(read_text(p.share() / "sticky/file"), "kept"); }, true},
        {"OPEN of a missing file in a missing folder", SSH_FXP_OPEN,
         [](auto& p) { return at(p, "no/file") + u32(SSH_FXF_READ) + attrs(); }, SSH_FXP_STATUS,
         SSH_FX_NO_SUCH_FILE, nullptr},
        {"READ of 1 MiB answers what one packet holds", SSH_FXP_READ, nullptr, SSH_FXP_DATA, 0,
         nullptr},
        {"a packet of an unknown type", 99, [](auto&) { return std::string{"abc"}; },
         SSH_FXP_STATUS, SSH_FX_OP_UNSUPPORTED,
         [](auto&, auto& reply) { EXPECT_EQ(reply.message(), "Unsupported message"); }},
    };
    return table;
}

class Wire : public testing::TestWithParam<Row>
{
};

TEST_P(Wire, answersAndLeavesTheDiskAsItShould)
{
    const auto& row = GetParam();
    Playground playground;
    std::optional<std::pair<uid_t, gid_t>> nobody;
    if (row.as_nobody)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "serving as another user needs root";
        nobody = std::pair<uid_t, gid_t>{65534, 65534};
    }
    SftpWire wire{playground.share(), nobody};

    std::string fields;
    if (row.type == SSH_FXP_READ)
    {
        const std::string big(3 << 20, 'x');
        write_text(playground.share() / "big", big);
        const auto opened =
            wire.call(SSH_FXP_OPEN, at(playground, "big") + u32(SSH_FXF_READ) + attrs());
        ASSERT_EQ(opened.type, SSH_FXP_HANDLE);
        fields = str(opened.handle()) + u64(0) + u32(1 << 20);
    }
    else
        fields = row.fields(playground);

    const auto reply = wire.call(row.type, fields);
    EXPECT_EQ(reply.type, row.answer) << "status " << reply.status() << " " << reply.message();
    if (row.answer == SSH_FXP_STATUS)
        EXPECT_EQ(reply.status(), row.status) << reply.message();
    if (row.type == SSH_FXP_READ)
    {
        EXPECT_GT(reply.data().size(), 0u);
        EXPECT_LE(reply.data().size(), 1u << 20);
        EXPECT_EQ(reply.data(), std::string(reply.data().size(), 'x'));
    }
    if (row.afterwards)
        row.afterwards(playground, reply);

    // The same session goes on.
    const auto after = wire.call(SSH_FXP_STAT, str(playground.share().string()));
    EXPECT_EQ(after.type, SSH_FXP_ATTRS);
    EXPECT_EQ(wire.sshfs_starts(), 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, Wire, testing::ValuesIn(rows()),
                         [](const auto& info)
                         {
                             std::string name;
                             for (const char c : std::string{info.param.what})
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });
} // namespace
