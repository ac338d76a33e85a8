// Nothing outside the shared folder can be read, written, listed, moved or linked to through the
// server: not by "..", not by absolute paths, not through symbolic links made on the host or asked
// for by the instance.
#include "sftp_server_fixture.h"
#include "support/file_text.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using namespace std::chrono_literals;

namespace
{
class Confinement : public SftpServerTest
{
public:
    fs::path sibling() const { return source().string() + "2"; }

protected:
    Confinement()
    {
        write_text(source() / "file.txt", "inside");
        fs::create_directories(source() / "sub");
        write_text(outside() / "secret", "secret");
        fs::create_symlink(outside() / "secret", source() / "leak");
        fs::create_symlink("/etc/shadow", source() / "shadow");
        fs::create_symlink(outside(), source() / "linkdir");
        fs::create_symlink(outside() / "missing-target", source() / "dangling");
        // A sibling whose name only begins with the shared folder's.
        fs::create_directories(sibling());
        write_text(sibling() / "file", "sibling");
        make_server_for_own_files();
    }

    // Every entry below the folder beside the shared one, with its content.
    std::map<std::string, std::string> outside_tree() const
    {
        std::map<std::string, std::string> tree;
        for (const auto& entry : fs::recursive_directory_iterator{outside()})
            tree[entry.path().string()] = entry.is_regular_file() ? read_text(entry.path()) : "";
        return tree;
    }
};

struct RefusedCase
{
    const char* what;
    std::function<Request(const Confinement&)> make;
};

TEST_F(Confinement, requestsThatLeadOutOfTheSharedFolderAreRefusedAndChangeNothing)
{
    const auto before = outside_tree();
    const auto shadow_before = read_text("/etc/shadow");
    const auto write_create = SSH_FXF_WRITE | SSH_FXF_CREAT;

    const std::vector<RefusedCase> cases{
        {"relative ../ to a file beside",
         [](auto&) { return Request{SSH_FXP_OPEN}.path("../outside/secret").flags(SSH_FXF_READ); }},
        {"absolute path beside", [](auto& t)
         { return Request{SSH_FXP_OPEN}.path(t.outside() / "secret").flags(SSH_FXF_READ); }},
        {"down and back up out",
         [](auto& t)
         {
             return Request{SSH_FXP_OPEN}
                 .path(t.source() / "sub/../../outside/secret")
                 .flags(SSH_FXF_READ);
         }},
        {"sibling folder with a longer name", [](auto& t)
         { return Request{SSH_FXP_OPEN}.path(t.sibling() / "file").flags(SSH_FXF_READ); }},
        {"host link to a file beside", [](auto& t)
         { return Request{SSH_FXP_OPEN}.path(t.source() / "leak").flags(SSH_FXF_READ); }},
        {"host link to /etc/shadow", [](auto& t)
         { return Request{SSH_FXP_OPEN}.path(t.source() / "shadow").flags(SSH_FXF_READ); }},
        {"write through a link to /etc/shadow",
         [=](auto& t) {
             return Request{SSH_FXP_OPEN}
                 .path(t.source() / "shadow")
                 .flags(SSH_FXF_WRITE | SSH_FXF_TRUNC);
         }},
        {"truncating write through a link",
         [](auto& t) {
             return Request{SSH_FXP_OPEN}
                 .path(t.source() / "leak")
                 .flags(SSH_FXF_WRITE | SSH_FXF_TRUNC);
         }},
        {"new file below a linked folder", [=](auto& t)
         { return Request{SSH_FXP_OPEN}.path(t.source() / "linkdir/new").flags(write_create); }},
        {"stat through a link",
         [](auto& t) { return Request{SSH_FXP_STAT}.path(t.source() / "leak"); }},
        {"stat of a dangling link that leads out",
         [](auto& t) { return Request{SSH_FXP_STAT}.path(t.source() / "dangling"); }},
        {"listing of a linked folder",
         [](auto& t) { return Request{SSH_FXP_OPENDIR}.path(t.source() / "linkdir"); }},
        {"listing of ..", [](auto& t) { return Request{SSH_FXP_OPENDIR}.path(t.source() / ".."); }},
        {"chmod through a link",
         [](auto& t) {
             return Request{SSH_FXP_SETSTAT}.path(t.source() / "leak").attr(permissions_attr(0777));
         }},
        {"mkdir below a linked folder",
         [](auto& t) { return Request{SSH_FXP_MKDIR}.path(t.source() / "linkdir/made"); }},
        {"remove below a linked folder",
         [](auto& t) { return Request{SSH_FXP_REMOVE}.path(t.source() / "linkdir/secret"); }},
        {"rmdir beside", [](auto& t) { return Request{SSH_FXP_RMDIR}.path(t.outside()); }},
        {"rename out",
         [](auto& t)
         {
             return Request{SSH_FXP_RENAME}
                 .path(t.source() / "file.txt")
                 .data((t.outside() / "moved").string());
         }},
        {"rename in from beside",
         [](auto& t)
         {
             return Request{SSH_FXP_RENAME}
                 .path(t.outside() / "secret")
                 .data((t.source() / "stolen").string());
         }},
        {"link to /etc/shadow",
         [](auto& t) {
             return Request{SSH_FXP_SYMLINK}.path("/etc/shadow").data((t.source() / "l1").string());
         }},
        {"relative link that climbs out",
         [](auto& t)
         {
             return Request{SSH_FXP_SYMLINK}
                 .path("../../../../../../etc/shadow")
                 .data((t.source() / "sub/l2").string());
         }},
        {"link placed below a linked folder",
         [](auto& t) {
             return Request{SSH_FXP_SYMLINK}
                 .path("file.txt")
                 .data((t.source() / "linkdir/l3").string());
         }},
        {"hard link of a file beside",
         [](auto& t)
         {
             return Request{SSH_FXP_EXTENDED}
                 .extension("hardlink@openssh.com")
                 .path(t.outside() / "secret")
                 .data((t.source() / "hard").string());
         }},
        {"realpath through a link",
         [](auto& t) { return Request{SSH_FXP_REALPATH}.path(t.source() / "leak"); }},
    };

    for (const auto& c : cases)
    {
        const auto reply = request(c.make(*this));
        EXPECT_EQ(reply.kind, Reply::Kind::status) << c.what;
        EXPECT_EQ(reply.status, SSH_FX_PERMISSION_DENIED) << c.what;
    }

    EXPECT_EQ(outside_tree(), before);
    EXPECT_EQ(read_text("/etc/shadow"), shadow_before);
    EXPECT_EQ(read_text(source() / "file.txt"), "inside");
    for (const auto* name : {"l1", "sub/l2", "stolen", "hard"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(source() / name))) << name;
}

TEST_F(Confinement, pathsThatStayInsideAreServed)
{
    // Down and back up again, and a name relative to the shared folder.
    const auto handle = open("sub/../file.txt", SSH_FXF_READ);
    const auto data = request(Request{SSH_FXP_READ}.handle(handle).length(100));
    EXPECT_EQ(data.kind, Reply::Kind::data);
    EXPECT_EQ(data.data, "inside");

    // A link is itself inside even when it leads out: lstat shows the link, stat refuses.
    const auto link = request(Request{SSH_FXP_LSTAT}.path(source() / "leak"));
    ASSERT_EQ(link.kind, Reply::Kind::attrs);
    EXPECT_EQ(link.attr.permissions, 0120777u);
    const auto dangling = request(Request{SSH_FXP_LSTAT}.path(source() / "dangling"));
    EXPECT_EQ(dangling.kind, Reply::Kind::attrs);

    // A link that the instance asks for and that stays inside is made, and followed.
    EXPECT_EQ(
        status_of(
            Request{SSH_FXP_SYMLINK}.path("../file.txt").data((source() / "sub/back").string())),
        SSH_FX_OK);
    EXPECT_EQ(fs::read_symlink(source() / "sub/back"), "../file.txt");
    const auto through = open(source() / "sub/back", SSH_FXF_READ);
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(through).length(100)).data, "inside");
}

// The mount is of the folder at its path: one removed and made again on the host is served as it
// is now, its own files and what the instance writes, while a file opened before stays open; a
// link put in the folder's place is not followed out.
TEST_F(Confinement, aSharedFolderMadeAgainIsServedButALinkInItsPlaceIsNot)
{
    const auto opened = open(source() / "file.txt", SSH_FXF_READ);
    const auto moved = outside().parent_path() / "moved";
    fs::rename(source(), moved);
    fs::create_directory_symlink(outside(), source());
    EXPECT_EQ(request(Request{SSH_FXP_STAT}.path(source() / "secret")).status, SSH_FX_NO_SUCH_FILE);

    fs::remove(source());
    fs::create_directories(source());
    write_text(source() / "new.txt", "made again");
    const auto found = request(Request{SSH_FXP_STAT}.path(source() / "new.txt"));
    EXPECT_EQ(found.kind, Reply::Kind::attrs);
    EXPECT_EQ(found.attr.size, 10u);
    EXPECT_EQ(request(Request{SSH_FXP_STAT}.path(source() / "file.txt")).status,
              SSH_FX_NO_SUCH_FILE);
    const auto written = open(source() / "written.txt", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_EQ(status_of(Request{SSH_FXP_WRITE}.handle(written).offset(0).data("from the instance")),
              SSH_FX_OK);
    EXPECT_EQ(status_of(Request{SSH_FXP_CLOSE}.handle(written)), SSH_FX_OK);
    EXPECT_EQ(read_text(source() / "written.txt"), "from the instance");
    EXPECT_FALSE(fs::exists(moved / "written.txt"));

    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(opened).length(100)).data, "inside");
}

// Opening a FIFO waits for a writer and opening a device acts on the device: what is in the
// folder and no regular file is refused without being opened, whoever owns it, and the server
// goes on answering.
TEST_F(Confinement, whatIsNoRegularFileIsNeverOpened)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a device and giving a FIFO to another user needs root";
    const auto fifo = source() / "fifo";
    const auto foreign_fifo = source() / "foreign-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo(foreign_fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chown(foreign_fifo.c_str(), 5555, 5555), 0);
    const auto device = source() / "null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);

    for (const auto& path : {fifo, foreign_fifo, device})
    {
        // A writer gets in only while the server holds the FIFO open for reading; the writer and
        // the reader here let a server that waits for its other end go on, so that a fault fails
        // the test rather than hanging it.
        std::atomic<bool> done{false};
        std::atomic<bool> reader_was_there{false};
        const bool is_fifo = fs::status(path).type() == fs::file_type::fifo;
        std::thread writer{[&]
                           {
                               while (is_fifo && !done)
                               {
                                   const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                                   if (fd >= 0)
                                   {
                                       reader_was_there = true;
                                       ::close(fd);
                                   }
                                   ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
                                   std::this_thread::sleep_for(20ms);
                               }
                           }};
        for (const auto flags :
             {SSH_FXF_READ, SSH_FXF_WRITE | SSH_FXF_TRUNC, SSH_FXF_WRITE | SSH_FXF_CREAT})
        {
            const auto reply = request(Request{SSH_FXP_OPEN}.path(path).flags(flags));
            EXPECT_EQ(reply.kind, Reply::Kind::status) << path << " " << flags;
            EXPECT_EQ(reply.status, SSH_FX_PERMISSION_DENIED) << path << " " << flags;
        }
        std::this_thread::sleep_for(60ms);
        done = true;
        writer.join();
        EXPECT_FALSE(reader_was_there) << path << " was opened";
    }
    EXPECT_EQ(fs::status(device).type(), fs::file_type::character);

    const auto handle = open(source() / "file.txt", SSH_FXF_READ);
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(handle).length(100)).data, "inside");
}
} // namespace
