// The server as a peer sees it: raw SFTP packets on a real SSH channel, one row per request with
// the answer it must get and what must be on the disk afterwards. Every row runs on a fixture of
// its own, and the session must still answer afterwards.
#include "sftp_wire.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::test;

namespace
{
// True for the entry itself, without following a link: share/dangling counts as present although
// its target is missing. The error_code overload keeps a missing path from throwing, so it simply
// gives false.
bool present(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The full st_mode of the entry itself, as lstat does not follow links. The type bits are
// included, so a folder made with 0750 compares equal to S_IFDIR | 0750 and not to 0750 alone.
mode_t mode_of(const fs::path& path)
{
    // Zeroed first, so that a path lstat cannot read gives 0, which matches no expectation that
    // names a file type.
    struct stat info
    {
    };
    ::lstat(path.c_str(), &info);
    return info.st_mode;
}

// The fixture of every row: share/ is served, outside/ lies beside it.
//   share/file, share/folder/, share/empty/, share/to-folder -> folder, share/dangling -> missing,
//   share/out -> ../outside, share/sticky/ (sticky, everybody's) holding sticky/file, and
//   outside/canary; absolute links, written with the share's own path: abs-file -> file,
//   abs-folder -> folder, abs-chain -> abs-folder, rel-abs -> abs-folder (relative), abs-out ->
//   outside/canary, abs-chain-out -> abs-out, abs-climb -> share/../outside/canary and the loop
//   loop-a -> loop-b -> loop-a; everything belongs to the test's user.
class Playground
{
public:
    // Order matters here: the folders come first, then the files in them, and canonical() only
    // once share/ and outside/ exist, since it throws on a missing path.
    Playground()
    {
        // Open to everybody's look-ups, for the rows served with another user's rights.
        fs::permissions(dir.path(), static_cast<fs::perms>(0755));
        // Creates share/ as well, as the missing parent of folder.
        fs::create_directories(share() / "folder");
        fs::create_directories(share() / "empty");
        fs::create_directories(outside());
        write_text(share() / "file", "file");
        write_text(share() / "folder/inner", "inner");
        write_text(outside() / "canary", "canary");
        // A relative target is stored as text and resolved from the folder the link lies in, not
        // from the test's working directory. So ../outside in share/out means the sibling of
        // share/.
        fs::create_symlink("folder", share() / "to-folder");
        fs::create_symlink("missing", share() / "dangling");
        fs::create_symlink("../outside", share() / "out");
        fs::create_directories(share() / "sticky");
        // Set in a step of its own because the mode of a newly created folder is cut by the umask,
        // while this call sets all the bits given, the sticky one included.
        fs::permissions(share() / "sticky", static_cast<fs::perms>(01777));
        write_text(share() / "sticky/file", "kept");

        // The absolute links carry the resolved path, so a symlink somewhere above the temporary
        // folder cannot make a link into the share look like one that leads elsewhere.
        const auto real = fs::canonical(share());
        const auto real_outside = fs::canonical(outside());
        fs::create_symlink(real / "file", share() / "abs-file");
        fs::create_symlink(real / "folder", share() / "abs-folder");
        fs::create_symlink(real / "abs-folder", share() / "abs-chain");
        fs::create_symlink("abs-folder", share() / "rel-abs");
        fs::create_symlink(real_outside / "canary", share() / "abs-out");
        fs::create_symlink(real / "abs-out", share() / "abs-chain-out");
        // The text starts with the share's own path but names a file outside it. A check that only
        // compared the beginning of the target would let it through; the .. has to be resolved
        // first. It is joined as a string so that the .. stays in the link.
        fs::create_symlink(real.string() + "/../outside/canary", share() / "abs-climb");
        // Creating a symlink does not look at its target, so loop-a can point at loop-b before
        // that exists.
        fs::create_symlink(real / "loop-b", share() / "loop-a");
        fs::create_symlink(real / "loop-a", share() / "loop-b");
    }

    fs::path share() const { return dir / "share"; }
    fs::path outside() const { return dir / "outside"; }

private:
    // Both share() and outside() are derived from this folder, so each Playground has its own pair
    // and rows cannot disturb one another's files.
    TempDir dir;
};

// One request and what it must lead to. The table fills the members by position, so a new member
// belongs at the end with a default, as as_nobody has; otherwise the existing rows would shift.
struct Row
{
    // Shown as the test's name after every character other than a letter or digit has become an
    // underscore. It has to stay unique in that form.
    const char* what;
    uint8_t type;
    // Builds the packet's body after the request id. It is a function because the paths are known
    // only once the row's Playground exists. The READ row leaves it null, and the test builds that
    // body from a handle the server has issued.
    std::function<std::string(const Playground&)> fields;
    uint8_t answer; // SSH_FXP_STATUS, or the packet type of a success with data
    // Compared only when answer is SSH_FXP_STATUS; rows that expect data put 0 here.
    uint32_t status;
    // Extra checks on the disk or on the reply, run after the answer has been checked. It may be
    // null when the answer alone settles the row.
    std::function<void(const Playground&, const WirePacket&)> afterwards;
    // Served with the rights of an unprivileged user rather than the test's.
    bool as_nobody{false};
};

// The wire string of a host path below the share. The name is only joined on, not resolved, so
// "out/canary" reaches the server with the link still in it and the server has to deal with it.
std::string at(const Playground& p, const char* name)
{
    return str((p.share() / name).string());
}

// A name in the share with a NUL byte between `before` and `after`.
std::string with_nul(const Playground& p, const char* before, const char* after)
{
    // The NUL needs the counted string constructor, as a "\0" literal would be read as an empty C
    // string. For "file" and ".tmp" the packet carries the whole name, NUL included, while a C
    // call given those bytes would stop at share/file.
    return str((p.share() / before).string() + std::string(1, '\0') + after);
}

// Keeps only the file type, so that a row can ask what kind of thing a path is without depending
// on permission bits the umask may have changed.
mode_t type_of(const WirePacket& reply)
{
    return reply.permissions() & S_IFMT;
}

// Rows read: name, request, body, answer type, status, later checks, other user. Some expected
// values come from the fixture: a size of 5 is the length of "inner", so it shows that the links
// were followed to folder/inner, and 0120777 is the mode Linux gives a symlink, so it shows that
// LSTAT did not follow one. REALPATH must answer with the guest's path and with the links
// resolved, while READLINK gives back the link's stored host text.
const std::vector<Row>& rows()
{
    // Built once, on the first call, and then shared by reference. The lambdas capture nothing and
    // get their Playground as an argument, so the table can outlive every fixture.
    static const std::vector<Row> table{
        {"RMDIR of a file leaves it", SSH_FXP_RMDIR, [](auto& p) { return at(p, "file"); },
         SSH_FXP_STATUS, SSH_FX_FAILURE,
         [](auto& p, auto&) { EXPECT_EQ(read_text(p.share() / "file"), "file"); }},
        {"RMDIR of a link to a folder leaves both", SSH_FXP_RMDIR,
         [](auto& p) { return at(p, "to-folder"); }, SSH_FXP_STATUS, SSH_FX_FAILURE,
         [](auto& p, auto&)
         {
             // is_symlink looks at the link itself, while the next check looks into the folder
             // behind it: removing either one makes the row fail.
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
             // present() does not follow links, so this asks about the link and not about
             // outside/, which has to survive.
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
        {"STAT of an absolute link into the share", SSH_FXP_STAT,
         [](auto& p) { return at(p, "abs-file"); }, SSH_FXP_ATTRS, 0,
         [](auto&, auto& reply) { EXPECT_EQ(type_of(reply), S_IFREG); }},
        {"STAT below an absolute link into the share", SSH_FXP_STAT,
         [](auto& p) { return at(p, "abs-folder/inner"); }, SSH_FXP_ATTRS, 0,
         [](auto&, auto& reply) { EXPECT_EQ(reply.size(), 5u); }},
        {"STAT below a chain of absolute links", SSH_FXP_STAT,
         [](auto& p) { return at(p, "abs-chain/inner"); }, SSH_FXP_ATTRS, 0,
         [](auto&, auto& reply) { EXPECT_EQ(reply.size(), 5u); }},
        {"STAT below a relative link to an absolute one", SSH_FXP_STAT,
         [](auto& p) { return at(p, "rel-abs/inner"); }, SSH_FXP_ATTRS, 0,
         [](auto&, auto& reply) { EXPECT_EQ(reply.size(), 5u); }},
        {"LSTAT of an absolute link into the share", SSH_FXP_LSTAT,
         [](auto& p) { return at(p, "abs-file"); }, SSH_FXP_ATTRS, 0,
         [](auto&, auto& reply) { EXPECT_EQ(reply.permissions(), 0120777u); }},
        {"OPEN of an absolute link into the share", SSH_FXP_OPEN,
         [](auto& p) { return at(p, "abs-file") + u32(SSH_FXF_READ) + attrs(); }, SSH_FXP_HANDLE, 0,
         nullptr},
        {"OPENDIR of an absolute link into the share", SSH_FXP_OPENDIR,
         [](auto& p) { return at(p, "abs-folder"); }, SSH_FXP_HANDLE, 0, nullptr},
        {"READLINK of an absolute link answers its text", SSH_FXP_READLINK,
         [](auto& p) { return at(p, "abs-file"); }, SSH_FXP_NAME, 0,
         [](auto& p, auto& reply)
         { EXPECT_EQ(reply.first_name(), (fs::canonical(p.share()) / "file").string()); }},
        {"REALPATH of an absolute link into the share", SSH_FXP_REALPATH,
         [](auto& p) { return at(p, "abs-chain/inner"); }, SSH_FXP_NAME, 0,
         [](auto&, auto& reply) { EXPECT_EQ(reply.first_name(), "/home/user/mnt/folder/inner"); }},
        {"MKDIR below an absolute link into the share", SSH_FXP_MKDIR,
         [](auto& p) { return at(p, "abs-folder/made") + attrs(0750); }, SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&) { EXPECT_TRUE(fs::is_directory(p.share() / "folder/made")); }},
        {"SETSTAT through an absolute link into the share", SSH_FXP_SETSTAT,
         [](auto& p) { return at(p, "abs-file") + attrs(0600); }, SSH_FXP_STATUS, SSH_FX_OK,
         [](auto& p, auto&) { EXPECT_EQ(mode_of(p.share() / "file"), S_IFREG | 0600u); }},
        {"STAT of an absolute link out of the share", SSH_FXP_STAT,
         [](auto& p) { return at(p, "abs-out"); }, SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED,
         nullptr},
        {"OPEN of an absolute link out of the share", SSH_FXP_OPEN,
         [](auto& p) { return at(p, "abs-out") + u32(SSH_FXF_WRITE | SSH_FXF_TRUNC) + attrs(); },
         SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED,
         [](auto& p, auto&) { EXPECT_EQ(read_text(p.outside() / "canary"), "canary"); }},
        {"SETSTAT through a chain of absolute links that ends outside", SSH_FXP_SETSTAT,
         [](auto& p) { return at(p, "abs-chain-out") + attrs(0600); }, SSH_FXP_STATUS,
         SSH_FX_PERMISSION_DENIED,
         [](auto& p, auto&) { EXPECT_NE(mode_of(p.outside() / "canary") & 0777, 0600u); }},
        {"STAT of an absolute link that climbs out by name", SSH_FXP_STAT,
         [](auto& p) { return at(p, "abs-climb"); }, SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED,
         nullptr},
        {"STAT of absolute links in a loop", SSH_FXP_STAT, [](auto& p) { return at(p, "loop-a"); },
         SSH_FXP_STATUS, SSH_FX_PERMISSION_DENIED, nullptr},
        {"READ of 1 MiB answers what one packet holds", SSH_FXP_READ, nullptr, SSH_FXP_DATA, 0,
         nullptr},
        // No host name holds a NUL byte; cut there, the name would be another file's.
        {"REMOVE of a name with a NUL byte leaves the file its start names", SSH_FXP_REMOVE,
         [](auto& p) { return with_nul(p, "file", ".tmp"); }, SSH_FXP_STATUS, SSH_FX_BAD_MESSAGE,
         [](auto& p, auto&) { EXPECT_EQ(read_text(p.share() / "file"), "file"); }},
        {"OPEN to create a name with a NUL byte creates nothing", SSH_FXP_OPEN,
         [](auto& p)
         { return with_nul(p, "made", "x") + u32(SSH_FXF_WRITE | SSH_FXF_CREAT) + attrs(); },
         SSH_FXP_STATUS, SSH_FX_BAD_MESSAGE,
         [](auto& p, auto&) { EXPECT_FALSE(present(p.share() / "made")); }},
        {"RENAME onto a name with a NUL byte replaces nothing", SSH_FXP_RENAME,
         [](auto& p) { return at(p, "folder/inner") + with_nul(p, "file", "x"); }, SSH_FXP_STATUS,
         SSH_FX_BAD_MESSAGE,
         [](auto& p, auto&)
         {
             // Cut at the NUL, the new name would be share/file, and the rename would leave
             // "inner" in it. Checking both ends also catches a source that was moved away
             // although the request was refused.
             EXPECT_EQ(read_text(p.share() / "file"), "file");
             EXPECT_EQ(read_text(p.share() / "folder/inner"), "inner");
         }},
        {"a hard link named with a NUL byte is not made", SSH_FXP_EXTENDED,
         [](auto& p)
         { return str("hardlink@openssh.com") + at(p, "file") + with_nul(p, "linked", "x"); },
         SSH_FXP_STATUS, SSH_FX_BAD_MESSAGE,
         [](auto& p, auto&) { EXPECT_FALSE(present(p.share() / "linked")); }},
        {"a packet of an unknown type", 99, [](auto&) { return std::string{"abc"}; },
         SSH_FXP_STATUS, SSH_FX_OP_UNSUPPORTED,
         [](auto&, auto& reply) { EXPECT_EQ(reply.message(), "Unsupported message"); }},
    };
    return table;
}

// Holds no state: gtest makes a new instance for each row, and the Playground and the session are
// locals of the test body.
class Wire : public testing::TestWithParam<Row>
{
};

// Prepares the fixture, starts a session, sends the row's single request, checks the reply, then
// the disk, and finally the session itself with a harmless STAT.
TEST_P(Wire, answersAndLeavesTheDiskAsItShould)
{
    const auto& row = GetParam();
    Playground playground;
    // Left empty, it means the session is served with the test's own rights. Rows marked as_nobody
    // fill in a user and a group.
    std::optional<std::pair<uid_t, gid_t>> nobody;
    if (row.as_nobody)
    {
        // Only root may switch to another user, so these two rows are skipped, not failed, in an
        // ordinary run. Run as root, the fixture's files are root's, which is why the other user
        // is refused.
        if (::geteuid() != 0)
            GTEST_SKIP() << "serving as another user needs root";
        nobody = std::pair<uid_t, gid_t>{65534, 65534};
    }
    // Declared after the playground on purpose: locals are destroyed in reverse order, so the
    // session ends before the folder it serves goes away.
    SftpWire wire{playground.share(), nobody};

    std::string fields;
    // A READ needs a handle that only this session can issue, so its body cannot come from the
    // table.
    if (row.type == SSH_FXP_READ)
    {
        // 3 MiB, three times what is asked for, so the end of the file cannot be the reason for a
        // short answer.
        const std::string big(3 << 20, 'x');
        write_text(playground.share() / "big", big);
        const auto opened =
            wire.call(SSH_FXP_OPEN, at(playground, "big") + u32(SSH_FXF_READ) + attrs());
        // Ends the row here, since without a handle the READ below would test something else.
        ASSERT_EQ(opened.type, SSH_FXP_HANDLE);
        // The fields of a READ in wire order: handle, offset 0, length 1,048,576.
        fields = str(opened.handle()) + u64(0) + u32(1 << 20);
    }
    else
        fields = row.fields(playground);

    const auto reply = wire.call(row.type, fields);
    // The status and message are printed on a mismatch, as an unexpected refusal is then explained
    // by the server's own words.
    EXPECT_EQ(reply.type, row.answer) << "status " << reply.status() << " " << reply.message();
    if (row.answer == SSH_FXP_STATUS)
    {
        EXPECT_EQ(reply.status(), row.status) << reply.message();
    }
    if (row.type == SSH_FXP_READ)
    {
        // The exact packet limit is left open: any amount from one byte up to the 1 MiB asked for
        // passes, provided that every byte is the file's.
        EXPECT_GT(reply.data().size(), 0u);
        EXPECT_LE(reply.data().size(), 1u << 20);
        EXPECT_EQ(reply.data(), std::string(reply.data().size(), 'x'));
    }
    // An empty std::function throws when called, so rows without further checks have to be passed
    // over.
    if (row.afterwards)
        row.afterwards(playground, reply);

    // The same session goes on.
    const auto after = wire.call(SSH_FXP_STAT, str(playground.share().string()));
    EXPECT_EQ(after.type, SSH_FXP_ATTRS);
    // A STAT answered by a newly started server would look just as good; the count of one rules
    // that out.
    EXPECT_EQ(wire.sshfs_starts(), 1);
}

// What an absolute link inside the share leads to is what the guest gets: a file's bytes and a
// folder's entries.
TEST(WireAbsoluteLinks, readAndListWhatTheyName)
{
    // The name passes two absolute links: abs-chain leads to abs-folder, and that to folder, so
    // inner is share/folder/inner.
    Playground playground;
    SftpWire wire{playground.share()};

    const auto opened =
        wire.call(SSH_FXP_OPEN, at(playground, "abs-chain/inner") + u32(SSH_FXF_READ) + attrs());
    ASSERT_EQ(opened.type, SSH_FXP_HANDLE);
    // Asks for 100 bytes of a file that has 5; a short answer with the five bytes is right, not an
    // error.
    EXPECT_EQ(wire.call(SSH_FXP_READ, str(opened.handle()) + u64(0) + u32(100)).data(), "inner");

    const auto listed = wire.call(SSH_FXP_OPENDIR, at(playground, "abs-chain"));
    ASSERT_EQ(listed.type, SSH_FXP_HANDLE);
    std::vector<std::string> names;
    // One READDIR may answer with several names and the listing may take several replies, so it is
    // repeated until something other than a NAME packet comes, which is how the end of a folder is
    // told.
    for (auto reply = wire.call(SSH_FXP_READDIR, str(listed.handle())); reply.type == SSH_FXP_NAME;
         reply = wire.call(SSH_FXP_READDIR, str(listed.handle())))
        for (const auto& name : reply.names())
            names.push_back(name);
    // The file system gives no fixed order of entries, so only the set is compared. The two dot
    // entries belong to the answer.
    EXPECT_THAT(names, testing::UnorderedElementsAre(".", "..", "inner"));
}

// sshfs sends a close with the next look-up, an open with the look-up of what it opens. Their
// answers come back in order, and none stays held in the connection once the server waits for
// the client.
TEST(WireTogether, requestsSentTogetherAreAllAnsweredAndNothingStaysHeld)
{
    Playground playground;
    SftpWire wire{playground.share(), std::nullopt, true};
    // Reads the option from the server's end of the connection: while TCP_CORK is set, the kernel
    // keeps back a segment that is not full. Starting at -1 makes a failed getsockopt count as
    // held, so it cannot pass for a good result.
    const auto held = [&]
    {
        int corked = -1;
        socklen_t length = sizeof corked;
        EXPECT_EQ(::getsockopt(wire.server_socket(), IPPROTO_TCP, TCP_CORK, &corked, &length), 0);
        return corked != 0;
    };
    // Builds a whole packet for send_raw, with an id chosen by the test. The length in front
    // counts the type byte, the four bytes of the id and the fields, but not itself: with 20 bytes
    // of fields it is 25.
    const auto packet = [](uint8_t type, uint32_t id, const std::string& fields)
    {
        return u32(static_cast<uint32_t>(1 + 4 + fields.size())) + static_cast<char>(type) +
               u32(id) + fields;
    };

    const auto opened =
        wire.call(SSH_FXP_OPEN, at(playground, "file") + u32(SSH_FXF_READ) + attrs());
    ASSERT_EQ(opened.type, SSH_FXP_HANDLE);
    EXPECT_FALSE(held());

    // A close, a look-up of what is missing and one of what is there, in one write.
    wire.send_raw(packet(SSH_FXP_CLOSE, 101, str(opened.handle())) +
                  packet(SSH_FXP_LSTAT, 102, at(playground, "missing")) +
                  packet(SSH_FXP_LSTAT, 103, at(playground, "file")));
    // Taken in three statements so that the order of arrival is fixed: the first reply must be the
    // one to the close, whatever its content.
    const auto closed = wire.receive();
    const auto missing = wire.receive();
    const auto found = wire.receive();
    // receive() can come back empty, so all three are checked before any is dereferenced.
    ASSERT_TRUE(closed && missing && found);
    EXPECT_EQ(closed->id, 101u);
    EXPECT_EQ(closed->status(), static_cast<uint32_t>(SSH_FX_OK));
    EXPECT_EQ(missing->id, 102u);
    EXPECT_EQ(missing->status(), static_cast<uint32_t>(SSH_FX_NO_SUCH_FILE));
    EXPECT_EQ(found->id, 103u);
    EXPECT_EQ(found->type, SSH_FXP_ATTRS);
    EXPECT_FALSE(held());

    // And a request that comes alone.
    EXPECT_EQ(wire.call(SSH_FXP_LSTAT, at(playground, "folder")).type, SSH_FXP_ATTRS);
    EXPECT_FALSE(held());

    // A large write that is still coming is not waited for with a look-up's answer held. A
    // write's success may wait for it: sshfs sends every request whole, and the rest of one
    // never waits for an answer, as the channel's window opens while the server reads (below).
    const auto file = wire.call(SSH_FXP_OPEN, at(playground, "written") +
                                                  u32(SSH_FXF_WRITE | SSH_FXF_CREAT) + attrs());
    // This handle stays open for both loops below, which write to the same two blocks again and
    // again.
    ASSERT_EQ(file.type, SSH_FXP_HANDLE);
    const std::string block(8192, 'w');
    uint32_t id = 200;
    // Both rounds split a large write after 5,000 bytes, a point inside its data. After a write,
    // the rest is sent before any answer is awaited, because that answer may wait for it. After a
    // look-up, the rest is kept back until the answer has arrived, which proves that the server
    // did not wait for it.
    for (const bool after_write : {true, false})
    {
        // The ids are drawn in separate statements, so this packet has id - 1 and the split write
        // has id: 201 and 202 in the first round, 203 and 204 in the second.
        const auto before =
            after_write ? packet(SSH_FXP_WRITE, ++id, str(file.handle()) + u64(0) + str(block))
                        : packet(SSH_FXP_LSTAT, ++id, at(playground, "file"));
        const auto coming =
            packet(SSH_FXP_WRITE, ++id, str(file.handle()) + u64(block.size()) + str(block));
        wire.send_raw(before + coming.substr(0, 5000));
        // Has to come before receive(): the first write's success may be held until the rest is
        // here, and the test would otherwise wait for an answer that waits for the test.
        if (after_write)
            wire.send_raw(coming.substr(5000));
        const auto first = wire.receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->id, id - 1);
        EXPECT_FALSE(held()) << (after_write ? "after a write" : "after a look-up");
        if (!after_write)
            wire.send_raw(coming.substr(5000));
        const auto second = wire.receive();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->id, id);
        EXPECT_EQ(second->status(), static_cast<uint32_t>(SSH_FX_OK));
    }
    // The first round writes blocks at 0 and 8192, the second only repeats the one at 8192, so the
    // size is 16,384 and not three blocks.
    EXPECT_EQ(fs::file_size(playground.share() / "written"), 2 * block.size());

    // While writes or reads stream in, a look-up between them holds nothing either, even when
    // only a little of the next write is here yet.
    const std::array<std::pair<const char*, std::string>, 2> streams{{
        {"between writes", str(file.handle()) + u64(0) + str(block)},
        {"between reads", str(file.handle()) + u64(0) + u32(4096)},
    }};
    // Each round sends a stream request, a look-up and the first 100 bytes of another write, and
    // must get the first two answers before the rest of that write is sent.
    for (const auto& [what, fields] : streams)
    {
        // The size of the fields tells the two entries apart: those of the write contain the
        // 8,192-byte block, those of the read only a handle, an offset and a length.
        const auto streamed =
            packet(fields.size() > 4096 ? SSH_FXP_WRITE : SSH_FXP_READ, ++id, fields);
        // Numbered before the look-up but sent after it. In the first round the stream request is
        // 205, this write 206 and the look-up 207, so the wire carries 205, 207, 206 and the
        // answers must follow that order, not the numbers.
        const auto next =
            packet(SSH_FXP_WRITE, ++id, str(file.handle()) + u64(block.size()) + str(block));
        wire.send_raw(streamed + packet(SSH_FXP_LSTAT, ++id, at(playground, "file")) +
                      next.substr(0, 100));
        // The stream request and the look-up. The write, id - 1, cannot be answered yet because
        // most of it has not been sent.
        for (const auto expected : {id - 2, id})
        {
            const auto reply = wire.receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->id, expected);
        }
        EXPECT_FALSE(held()) << what;
        wire.send_raw(next.substr(100));
        const auto last = wire.receive();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->id, id - 1);
        EXPECT_EQ(last->status(), static_cast<uint32_t>(SSH_FX_OK));
    }
}

// sshfs streams its writes without waiting for their answers, more of them than the channel's
// window takes at once. The successes that wait for what follows never hold up its rest: every
// write is answered, in order, the file holds every byte, and nothing stays held at the end.
TEST(WireWrites, aStreamOfWritesLongerThanTheWindowIsAnsweredInOrder)
{
    // All the writes are sent before the first answer is read, so a server that stopped reading
    // until its answers were taken, or held one back for good, would show up as a missing reply.
    Playground playground;
    SftpWire wire{playground.share()};
    const auto opened = wire.call(SSH_FXP_OPEN, at(playground, "streamed") +
                                                    u32(SSH_FXF_WRITE | SSH_FXF_CREAT) + attrs());
    ASSERT_EQ(opened.type, SSH_FXP_HANDLE);
    const auto handle = str(opened.handle());

    // 3 MiB in writes of 64 KiB, each its own pattern, and one write to a handle never issued.
    constexpr uint32_t block = 65536;
    // 48 times 65,536 bytes is 3,145,728, the 3 MiB named above.
    constexpr int blocks = 48;
    // content is what the file must hold in the end, together is the byte stream to send; the loop
    // extends both in step.
    std::string content, together;
    uint32_t id = 700;
    for (int i = 0; i < blocks; ++i)
    {
        // The letters repeat after 26 blocks, so blocks 0 and 26 are both full of 'a'. The '#' at
        // position i tells them apart, at 0 and at 26, and a swapped or misplaced block is
        // noticed.
        std::string data(block, static_cast<char>('a' + i % 26));
        data[static_cast<std::size_t>(i)] = '#';
        // The offset is the length of content before this block is added, i times 65,536, so the
        // append has to stay below this line.
        const auto fields = handle + u64(content.size()) + str(data);
        together += u32(static_cast<uint32_t>(1 + 4 + fields.size())) +
                    static_cast<char>(SSH_FXP_WRITE) + u32(++id) + fields;
        content += data;
        // Falls after the write with i = 24, which has id 725, so the bad write gets 726. It is
        // not added to content, as it must leave the file alone.
        if (i == blocks / 2)
        {
            const auto bad = str("nope") + u64(0) + str("x");
            together += u32(static_cast<uint32_t>(1 + 4 + bad.size())) +
                        static_cast<char>(SSH_FXP_WRITE) + u32(++id) + bad;
        }
    }
    wire.send_raw(together);

    // Covers ids 701 to 749: 48 good writes and the bad one.
    for (uint32_t expected = 701; expected <= id; ++expected)
    {
        const auto reply = wire.receive(std::chrono::seconds{5});
        // Stops at the first missing answer, so a stalled session costs one five-second wait and
        // not one for each request left.
        ASSERT_TRUE(reply) << "no answer to request " << expected;
        EXPECT_EQ(reply->id, expected);
        // 701 + 24 + 1 is 726, the write with the unknown handle. Its refusal has to arrive in its
        // own place, with successes on both sides of it.
        EXPECT_EQ(reply->status(), expected == 701 + blocks / 2 + 1
                                       ? static_cast<uint32_t>(SSH_FX_BAD_MESSAGE)
                                       : static_cast<uint32_t>(SSH_FX_OK));
    }
    EXPECT_EQ(wire.call(SSH_FXP_CLOSE, handle).status(), static_cast<uint32_t>(SSH_FX_OK));
    EXPECT_EQ(read_text(playground.share() / "streamed"), content);
}

// sshfs keeps several reads in flight, written together. Each answer comes whole and in order
// with the bytes from where its read asked, an error or an end of file between them comes in its
// place, and none waits for the client to ask for more.
TEST(WireReads, readsInFlightAreAnsweredInOrderAndWhole)
{
    Playground playground;
    SftpWire wire{playground.share()};
    // 99,304 bytes: three full blocks of 32,768 and a tail of 1,000, so that one of the reads
    // below comes up short.
    std::string content(3 * 32768 + 1000, '\0');
    // The pattern repeats only every 251 bytes, and 32,768 is no multiple of that, so a block
    // answered from another block's offset does not match.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    write_text(playground.share() / "big", content);
    const auto opened =
        wire.call(SSH_FXP_OPEN, at(playground, "big") + u32(SSH_FXF_READ) + attrs());
    ASSERT_EQ(opened.type, SSH_FXP_HANDLE);
    const auto handle = str(opened.handle());

    // The handle is kept in its wire form, length included, so it can be put in front of the other
    // fields as it is.
    struct Read
    {
        std::string handle;
        uint64_t offset;
        uint32_t length;
    };
    const std::string unknown = str("nope");
    // The mix is deliberate: reads that follow on from one another, an unknown handle between
    // them, the short tail of 1,000 bytes, a read starting exactly at the end, then jumps back.
    // The one of 65,536 bytes at 1,000 is twice the usual length and must still come in a single
    // answer.
    const std::vector<Read> reads{
        {handle, 0, 32768},     {handle, 32768, 32768}, {unknown, 0, 32768},
        {handle, 65536, 32768}, {handle, 98304, 32768}, // the file's last 1,000 bytes
        {handle, 99304, 32768},                         // its end
        {handle, 5, 10},        {handle, 1000, 65536},  {handle, 0, 1},
    };
    std::string together;
    uint32_t id = 500;
    for (const auto& read : reads)
    {
        const auto fields = read.handle + u64(read.offset) + u32(read.length);
        together += u32(static_cast<uint32_t>(1 + 4 + fields.size())) +
                    static_cast<char>(SSH_FXP_READ) + u32(++id) + fields;
    }
    wire.send_raw(together);

    // Starts over so that the second pass gives each read the id it was sent with, 501 to 509.
    id = 500;
    for (const auto& read : reads)
    {
        const auto reply = wire.receive(std::chrono::seconds{5});
        ASSERT_TRUE(reply) << "no answer to request " << id + 1;
        // The id is raised here, once per reply; that is why the message above says id + 1 and the
        // one below just id.
        EXPECT_EQ(reply->id, ++id);
        // Asked first, because this read's offset of 0 lies inside the file and would otherwise be
        // taken for one that must return data.
        if (read.handle == unknown)
            EXPECT_EQ(reply->message(), "read: invalid handle");
        else if (read.offset >= content.size())
            EXPECT_EQ(reply->status(), static_cast<uint32_t>(SSH_FX_EOF));
        else
        {
            ASSERT_EQ(reply->type, SSH_FXP_DATA) << reply->status() << " " << reply->message();
            // substr cuts the length at the end of the content, so the read at 98,304 expects
            // 1,000 bytes without a case of its own. An offset past the end would make it throw,
            // but the branch before has already taken those.
            EXPECT_EQ(reply->data(), content.substr(read.offset, read.length))
                << "the answer to request " << id;
        }
    }
    // And the session goes on, with other answers after reads.
    EXPECT_EQ(wire.call(SSH_FXP_READ, handle + u64(3) + u32(2)).data(), content.substr(3, 2));
    EXPECT_EQ(wire.call(SSH_FXP_CLOSE, handle).status(), static_cast<uint32_t>(SSH_FX_OK));
    EXPECT_EQ(wire.sshfs_starts(), 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, Wire, testing::ValuesIn(rows()),
                         [](const auto& info)
                         {
                             // gtest accepts only letters, digits and underscores here and
                             // requires different names for all rows. "RMDIR of a file leaves it"
                             // becomes RMDIR_of_a_file_leaves_it; two rows that differ in
                             // punctuation alone would collide.
                             std::string name;
                             for (const char c : std::string{info.param.what})
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });
} // namespace
