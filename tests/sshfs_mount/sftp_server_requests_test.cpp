// The server's answers to requests on handles and paths, on a real folder.
#include "sftp_server_fixture.h"
#include "support/file_text.h"
#include "support/scoped_env.h"

#include <kestrovia/platform/platform.h>

#include <fmt/format.h>

#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using testing::ElementsAre;

namespace
{
unsigned umask_now()
{
    const auto mask = ::umask(0);
    ::umask(mask);
    return mask;
}

struct stat lstat_of(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

class Requests : public SftpServerTest
{
protected:
    Requests() { make_server_for_own_files(); }
};

TEST_F(Requests, filesAreCreatedWrittenReadAndClosed)
{
    const auto path = source() / "new.bin";
    const auto handle = open(path, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL, 0640);
    EXPECT_EQ(file_mode(path), 0640u & ~umask_now());

    EXPECT_EQ(status_of(Request{SSH_FXP_WRITE}.handle(handle).offset(0).data("hello")), SSH_FX_OK);
    // Past 4 GiB the offset keeps all its 64 bits.
    const uint64_t far = (uint64_t{1} << 32) + 10;
    EXPECT_EQ(status_of(Request{SSH_FXP_WRITE}.handle(handle).offset(far).data("far")), SSH_FX_OK);
    EXPECT_EQ(status_of(Request{SSH_FXP_WRITE}.handle(handle).offset(3).data("")), SSH_FX_OK);
    EXPECT_EQ(status_of(Request{SSH_FXP_CLOSE}.handle(handle)), SSH_FX_OK);
    EXPECT_EQ(fs::file_size(path), far + 3);

    const auto reader = open(path, SSH_FXF_READ);
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(reader).offset(0).length(5)).data, "hello");
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(reader).offset(far).length(100)).data, "far");
    const auto end = request(Request{SSH_FXP_READ}.handle(reader).offset(far + 3).length(100));
    EXPECT_EQ(end.status, SSH_FX_EOF);
    EXPECT_EQ(end.message, "End of file");
    // One answer carries at most 64 KiB, whatever was asked.
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(reader).offset(0).length(100000)).data.size(),
              65536u);

    // Exclusive creation of an existing file fails; neither READ nor WRITE opens for reading.
    EXPECT_EQ(status_of(Request{SSH_FXP_OPEN}.path(path).flags(SSH_FXF_WRITE | SSH_FXF_CREAT |
                                                               SSH_FXF_EXCL)),
              SSH_FX_FAILURE);
    const auto neither = open(path, 0);
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(neither).length(5)).data, "hello");
    EXPECT_EQ(status_of(Request{SSH_FXP_WRITE}.handle(neither).data("x")), SSH_FX_FAILURE);

    // A missing file is no such file, not a failure.
    EXPECT_EQ(status_of(Request{SSH_FXP_OPEN}.path(source() / "missing").flags(SSH_FXF_READ)),
              SSH_FX_NO_SUCH_FILE);
}

// sshfs keeps several reads in flight. While its next request is already here, the last few bytes
// of an answer wait for the next answer instead of taking a channel packet of their own; whatever
// answer comes when nothing more is here, and any answer that is not data, sends them first.
TEST_F(Requests, answersToReadsInFlightLeaveInFullPackets)
{
    constexpr uint32_t chunk = 32768;
    // What libssh puts into one packet of a channel whose packets take 32 KiB.
    constexpr uint32_t packet = chunk - 10;
    std::string content(3 * chunk + 100, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 % 251);
    write_text(source() / "big", content);
    const auto handle = open(source() / "big", SSH_FXF_READ);
    int waiting = 0;
    ON_CALL(*libssh, ssh_channel_poll_timeout).WillByDefault([&](auto...) { return waiting; });
    const auto read_at = [&](uint64_t offset)
    {
        Request read{SSH_FXP_READ};
        EXPECT_EQ(server->process_message(
                      std::move(read).handle(handle).offset(offset).length(chunk).get()),
                  0);
    };

    struct Then
    {
        const char* what;
        std::function<void()> request;
        Reply::Kind kind;
    };
    const std::vector<Then> thens{
        {"the last read in flight", [&] { read_at(2 * chunk); }, Reply::Kind::data},
        {"a read at the end", [&] { read_at(content.size()); }, Reply::Kind::status},
        {"a read of a handle never issued",
         [&] { server->process_message(Request{SSH_FXP_READ}.handle("never").length(1).get()); },
         Reply::Kind::status},
        {"a look-up",
         [&] { server->process_message(Request{SSH_FXP_STAT}.path(source() / "big").get()); },
         Reply::Kind::attrs},
    };
    for (const auto& then : thens)
    {
        SCOPED_TRACE(then.what);
        replies.clear();
        channel_writes.clear();
        waiting = 29;
        read_at(0);
        read_at(chunk);
        // Two answers of 32 KiB of data and 13 bytes each: two full packets, 46 bytes held.
        EXPECT_THAT(channel_writes, ElementsAre(packet, packet));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].data, content.substr(0, chunk));

        waiting = 0;
        then.request();
        EXPECT_EQ(written, "") << "nothing is held once nothing more is here";
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[1].data, content.substr(chunk, chunk));
        EXPECT_EQ(replies[2].kind, then.kind);
    }
    EXPECT_EQ(replies[2].attr.size, content.size());
}

// sshfs sends an open with the look-up of what it opens, and a close with the next look-up. While
// such a small request is already here, whole, the answer before it waits for its answer, and
// both leave in one write, which the instance takes as one packet; never while what is here may
// be the start of a large request, nor while writes stream in. An answer that libssh writes (a
// name) goes after what is held.
TEST_F(Requests, answersToSmallRequestsThatCameTogetherLeaveInOneWrite)
{
    write_text(source() / "file", "x");
    int waiting = 0;
    ON_CALL(*libssh, ssh_channel_poll_timeout).WillByDefault([&](auto...) { return waiting; });
    const auto writer = open(source() / "written", SSH_FXF_WRITE | SSH_FXF_CREAT);

    struct Case
    {
        const char* what;
        // What is here behind the open; whether a write came first.
        int behind;
        bool after_write;
        // The look-up that follows the open, and its answer's kind.
        uint8_t then;
        Reply::Kind kind;
        std::size_t writes;
    };
    for (const auto& [what, behind, after_write, then, kind, writes] : {
             Case{"a small request", 40, false, SSH_FXP_LSTAT, Reply::Kind::attrs, 1},
             Case{"a small request, then a name", 40, false, SSH_FXP_REALPATH, Reply::Kind::name,
                  1},
             Case{"what may be the start of a large request", 5000, false, SSH_FXP_LSTAT,
                  Reply::Kind::attrs, 2},
             Case{"a small request while writes stream in", 40, true, SSH_FXP_LSTAT,
                  Reply::Kind::attrs, 2},
         })
    {
        SCOPED_TRACE(what);
        replies.clear();
        channel_writes.clear();
        waiting = behind;
        // The write's success waits for the open's answer, which does not wait.
        if (after_write)
        {
            Request writing{SSH_FXP_WRITE};
            EXPECT_EQ(server->process_message(std::move(writing).handle(writer).data("w").get()),
                      0);
            EXPECT_TRUE(replies.empty());
        }
        const std::size_t first = after_write ? 1 : 0;
        Request opening{SSH_FXP_OPEN};
        EXPECT_EQ(server->process_message(
                      std::move(opening).path(source() / "file").flags(SSH_FXF_READ).get()),
                  0);
        waiting = 0;
        Request looking{then};
        EXPECT_EQ(server->process_message(std::move(looking).path(source() / "file").get()), 0);

        EXPECT_EQ(written, "") << "nothing is held once nothing more is here";
        ASSERT_EQ(replies.size(), first + 2);
        if (after_write)
        {
            EXPECT_EQ(replies[0].status, SSH_FX_OK);
        }
        EXPECT_EQ(replies[first].kind, Reply::Kind::handle);
        EXPECT_EQ(replies[first + 1].kind, kind);
        // A name is libssh's: what is held went out on its own before it.
        EXPECT_EQ(channel_writes.size(), writes);
        EXPECT_EQ(status_of(Request{SSH_FXP_CLOSE}.handle(replies[first].data)), SSH_FX_OK);
    }
}

// sshfs sends its next write without waiting for the answer to the last. While more has come, the
// success of a write waits for what follows, at most 64 of them; any other answer, and any answer
// once nothing more is here, sends those held before it, in order, in the same write.
TEST_F(Requests, answersToWritesInFlightLeaveTogether)
{
    int waiting = 0;
    ON_CALL(*libssh, ssh_channel_poll_timeout).WillByDefault([&](auto...) { return waiting; });
    const auto path = source() / "written";
    const auto writer = open(path, SSH_FXF_WRITE | SSH_FXF_CREAT);
    std::string content;
    const auto write = [&](const std::string& handle)
    {
        Request request{SSH_FXP_WRITE};
        const std::string data(1 + content.size() % 7,
                               static_cast<char>('a' + content.size() % 26));
        EXPECT_EQ(server->process_message(
                      std::move(request).handle(handle).offset(content.size()).data(data).get()),
                  0);
        if (handle == writer)
            content += data;
    };

    struct Case
    {
        const char* what;
        // Whether more has come behind the last request, and what that request is.
        int behind;
        std::function<void()> last;
        Reply::Kind kind;
        std::optional<uint32_t> status;
    };
    const std::vector<Case> cases{
        {"a write once nothing more is here", 0, [&] { write(writer); }, Reply::Kind::status,
         SSH_FX_OK},
        {"a write that fails while more is here", 29, [&] { write("never"); }, Reply::Kind::status,
         SSH_FX_BAD_MESSAGE},
        {"a look-up while more is here", 29,
         [&] { server->process_message(Request{SSH_FXP_FSTAT}.handle(writer).get()); },
         Reply::Kind::attrs, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        replies.clear();
        channel_writes.clear();
        waiting = 29;
        for (int i = 0; i < 3; ++i)
            write(writer);
        EXPECT_TRUE(channel_writes.empty());

        waiting = c.behind;
        c.last();
        EXPECT_EQ(written, "") << "nothing is held";
        EXPECT_EQ(channel_writes.size(), 1u);
        ASSERT_EQ(replies.size(), 4u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(replies[i].status, SSH_FX_OK);
        EXPECT_EQ(replies[3].kind, c.kind);
        if (c.status)
        {
            EXPECT_EQ(replies[3].status, *c.status);
        }
    }

    // However long writes stream in, sshfs hears of them in runs of 64.
    replies.clear();
    channel_writes.clear();
    waiting = 29;
    for (int i = 0; i < 64; ++i)
        write(writer);
    EXPECT_TRUE(channel_writes.empty());
    write(writer);
    EXPECT_EQ(channel_writes.size(), 1u);
    EXPECT_EQ(replies.size(), 65u);
    EXPECT_EQ(written, "");
    EXPECT_EQ(read_text(path), content);
}

TEST_F(Requests, handlesOfTheWrongKindOrNeverIssuedAreBadMessages)
{
    write_text(source() / "file", "x");
    const auto file = open(source() / "file", SSH_FXF_READ);
    const auto dir = opendir(source());

    const auto wrong_kind = request(Request{SSH_FXP_READ}.handle(dir).length(1));
    EXPECT_EQ(wrong_kind.status, SSH_FX_BAD_MESSAGE);
    EXPECT_EQ(wrong_kind.message, "read: invalid handle");
    EXPECT_EQ(request(Request{SSH_FXP_READDIR}.handle(file)).message, "readdir: invalid handle");
    EXPECT_EQ(request(Request{SSH_FXP_WRITE}.handle("never").data("x")).message,
              "write: invalid handle");
    EXPECT_EQ(request(Request{SSH_FXP_FSTAT}.handle("never")).message, "fstat: invalid handle");
    EXPECT_EQ(request(Request{SSH_FXP_FSETSTAT}.handle("never")).message,
              "setstat: invalid handle");

    EXPECT_EQ(status_of(Request{SSH_FXP_CLOSE}.handle(file)), SSH_FX_OK);
    const auto twice = request(Request{SSH_FXP_CLOSE}.handle(file));
    EXPECT_EQ(twice.status, SSH_FX_BAD_MESSAGE);
    EXPECT_EQ(twice.message, "close: invalid handle");
    EXPECT_EQ(status_of(Request{SSH_FXP_CLOSE}.handle(dir)), SSH_FX_OK);
}

TEST_F(Requests, aListingComesInAnswersOfFiftyEntriesThenEndOfData)
{
    for (int i = 0; i < 116; ++i)
        write_text(source() / ("f" + std::to_string(i)), "");
    const auto handle = opendir(source());

    std::vector<std::size_t> sizes;
    std::set<std::string> names;
    while (true)
    {
        const auto reply = request(Request{SSH_FXP_READDIR}.handle(handle));
        if (reply.kind != Reply::Kind::names)
        {
            EXPECT_EQ(reply.status, SSH_FX_EOF);
            EXPECT_EQ(reply.message, "");
            break;
        }
        sizes.push_back(reply.names.size());
        for (const auto& name : reply.names)
            names.insert(name.file_name);
    }
    EXPECT_THAT(sizes, ElementsAre(50u, 50u, 18u));
    EXPECT_EQ(names.size(), 118u);
    EXPECT_TRUE(names.count(".") && names.count("..") && names.count("f115"));
    // Once done, done for good.
    EXPECT_EQ(request(Request{SSH_FXP_READDIR}.handle(handle)).status, SSH_FX_EOF);

    EXPECT_EQ(request(Request{SSH_FXP_OPENDIR}.path(source() / "missing")).message,
              "no such directory");
}

TEST_F(Requests, attributesCarryTypeBitsModesTimesAndLongNames)
{
    ScopedEnv utc{"TZ", "UTC"};
    ::tzset();
    fs::create_directories(source() / "private");
    fs::permissions(source() / "private", fs::perms::owner_all, fs::perm_options::replace);
    write_text(source() / "file", "12345");
    fs::permissions(source() / "file", static_cast<fs::perms>(0640), fs::perm_options::replace);
    fs::create_symlink("file", source() / "link");
    // 5 January 2025, 09:07:03 UTC.
    const int mtime = 1736068023;
    ASSERT_EQ(
        kestrovia::platform::Platform::instance().utime((source() / "file").c_str(), 100, mtime),
        0);

    const auto dir = request(Request{SSH_FXP_STAT}.path(source() / "private"));
    EXPECT_EQ(dir.attr.permissions, 040700u);
    EXPECT_EQ(dir.attr.flags, 15u);

    const auto file = request(Request{SSH_FXP_STAT}.path(source() / "link"));
    EXPECT_EQ(file.attr.permissions, 0100640u);
    EXPECT_EQ(file.attr.size, 5u);
    EXPECT_EQ(file.attr.mtime, static_cast<uint32_t>(mtime));
    EXPECT_EQ(file.attr.atime, 100u);
    EXPECT_EQ(file.attr.uid, 1000u); // the default: the own user maps to -1
    EXPECT_EQ(file.attr.gid, 1000u);

    const auto link = request(Request{SSH_FXP_LSTAT}.path(source() / "link"));
    EXPECT_EQ(link.attr.permissions, 0120777u);
    EXPECT_EQ(link.attr.size, 4u); // "file"
    EXPECT_EQ(link.attr.uid, 1000u);

    const auto handle = open(source() / "file", SSH_FXF_READ);
    EXPECT_EQ(request(Request{SSH_FXP_FSTAT}.handle(handle)).attr.permissions, 0100640u);

    EXPECT_EQ(request(Request{SSH_FXP_STAT}.path(source() / "missing")).message, "no such file");

    const auto listing = request(Request{SSH_FXP_READDIR}.handle(opendir(source())));
    std::map<std::string, Reply::Name> by_name;
    for (const auto& name : listing.names)
        by_name[name.file_name] = name;
    const auto owner = fmt::format("{} {}", ::geteuid(), ::getegid());
    EXPECT_EQ(by_name["file"].long_name, fmt::format("-rw-r----- 1 {} 5 Jan 5 09:07:03 2025 {}",
                                                     owner, (source() / "file").string()));
    EXPECT_EQ(by_name["link"].long_name.substr(0, 1), "l");
    EXPECT_EQ(by_name["link"].attr.permissions, 0120777u);
    EXPECT_EQ(by_name["private"].long_name.substr(0, 10), "drwx------");
    ::tzset();
}

TEST_F(Requests, setIdAndStickyBitsNeverReachTheHost)
{
    const auto file = source() / "tool";
    open(file, SSH_FXF_WRITE | SSH_FXF_CREAT, 06777);
    EXPECT_EQ(file_mode(file), 0777u & ~umask_now());

    EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(file).attr(permissions_attr(04755))),
              SSH_FX_OK);
    EXPECT_EQ(file_mode(file), 0755u);

    EXPECT_EQ(
        status_of(Request{SSH_FXP_MKDIR}.path(source() / "shared").attr(permissions_attr(03775))),
        SSH_FX_OK);
    EXPECT_EQ(file_mode(source() / "shared"), 0775u);

    // Without a mode in the request a new file gets the usual default, a new folder none: nobody
    // is given a folder that the client did not ask to share.
    open(source() / "plain", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_EQ(file_mode(source() / "plain"), 0666u & ~umask_now());
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(source() / "folder")), SSH_FX_OK);
    EXPECT_EQ(file_mode(source() / "folder"), 0u);
}

TEST_F(Requests, setstatAppliesSizeModeAndTimes)
{
    const auto file = source() / "file";
    write_text(file, "0123456789");
    sftp_attributes_struct attr{};
    attr.flags =
        SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
    attr.size = 4;
    attr.permissions = 0600;
    attr.atime = 1000;
    attr.mtime = 2000;
    EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(file).attr(attr)), SSH_FX_OK);
    EXPECT_EQ(read_text(file), "0123");
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(lstat_of(file).st_mtime, 2000);

    // On a handle, the file as it was opened.
    const auto handle = open(file, SSH_FXF_READ);
    attr.flags = SSH_FILEXFER_ATTR_SIZE;
    attr.size = 1;
    EXPECT_EQ(status_of(Request{SSH_FXP_FSETSTAT}.handle(handle).attr(attr)), SSH_FX_OK);
    EXPECT_EQ(read_text(file), "0");

    EXPECT_EQ(status_of(Request{SSH_FXP_SETSTAT}.path(source() / "missing").attr(attr)),
              SSH_FX_NO_SUCH_FILE);
}

TEST_F(Requests, renameReplacesAFileInOneStepAndNeverRemovesWhatItCannotReplace)
{
    write_text(source() / "a", "new content");
    write_text(source() / "b", "old content");
    EXPECT_EQ(
        status_of(Request{SSH_FXP_RENAME}.path(source() / "a").data((source() / "b").string())),
        SSH_FX_OK);
    EXPECT_EQ(read_text(source() / "b"), "new content");
    EXPECT_FALSE(fs::exists(source() / "a"));

    // The extension is the same request.
    write_text(source() / "c", "third");
    EXPECT_EQ(status_of(Request{SSH_FXP_EXTENDED}
                            .extension("posix-rename@openssh.com")
                            .path(source() / "c")
                            .data((source() / "b").string())),
              SSH_FX_OK);
    EXPECT_EQ(read_text(source() / "b"), "third");

    // A folder in the way stays, and so does what was to replace it.
    fs::create_directories(source() / "folder/inner");
    EXPECT_EQ(
        status_of(
            Request{SSH_FXP_RENAME}.path(source() / "b").data((source() / "folder").string())),
        SSH_FX_FAILURE);
    EXPECT_TRUE(fs::is_directory(source() / "folder/inner"));
    EXPECT_EQ(read_text(source() / "b"), "third");

    // A folder cannot replace a file, and the file is not lost trying.
    EXPECT_EQ(
        status_of(
            Request{SSH_FXP_RENAME}.path(source() / "folder").data((source() / "b").string())),
        SSH_FX_FAILURE);
    EXPECT_EQ(read_text(source() / "b"), "third");

    const auto missing =
        request(Request{SSH_FXP_RENAME}.path(source() / "missing").data((source() / "x").string()));
    EXPECT_EQ(missing.status, SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(missing.message, "no such file");
}

TEST_F(Requests, foldersAndLinksAreMadeAndRemoved)
{
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(source() / "d")), SSH_FX_OK);
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(source() / "d")), SSH_FX_FAILURE);
    EXPECT_EQ(status_of(Request{SSH_FXP_MKDIR}.path(source() / "no/parent")), SSH_FX_NO_SUCH_FILE);

    write_text(source() / "d/file", "x");
    EXPECT_EQ(status_of(Request{SSH_FXP_RMDIR}.path(source() / "d")), SSH_FX_FAILURE);
    EXPECT_TRUE(fs::exists(source() / "d/file"));
    EXPECT_EQ(status_of(Request{SSH_FXP_REMOVE}.path(source() / "d/file")), SSH_FX_OK);
    EXPECT_EQ(status_of(Request{SSH_FXP_RMDIR}.path(source() / "d")), SSH_FX_OK);
    EXPECT_FALSE(fs::exists(source() / "d"));

    // What is not there is not there.
    EXPECT_EQ(request(Request{SSH_FXP_REMOVE}.path(source() / "gone")).message, "no such file");
    EXPECT_EQ(status_of(Request{SSH_FXP_RMDIR}.path(source() / "gone")), SSH_FX_NO_SUCH_FILE);

    write_text(source() / "target", "t");
    EXPECT_EQ(status_of(Request{SSH_FXP_SYMLINK}.path("").data((source() / "l").string())),
              SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(Request{SSH_FXP_SYMLINK}.path("target").data((source() / "l").string())),
              SSH_FX_OK);
    const auto link = request(Request{SSH_FXP_READLINK}.path(source() / "l"));
    ASSERT_EQ(link.kind, Reply::Kind::names);
    ASSERT_EQ(link.names.size(), 1u);
    EXPECT_EQ(link.names[0].file_name, "target");
    EXPECT_EQ(link.names[0].attr.flags, 0u);
    EXPECT_EQ(request(Request{SSH_FXP_READLINK}.path(source() / "target")).message, "invalid link");

    EXPECT_EQ(status_of(Request{SSH_FXP_EXTENDED}
                            .extension("hardlink@openssh.com")
                            .path(source() / "target")
                            .data((source() / "hard").string())),
              SSH_FX_OK);
    EXPECT_EQ(lstat_of(source() / "target").st_nlink, 2u);
}

// A link's text is the link's own, whatever it points at or whether that exists: reading it is no
// step outside. Following it stays confined.
TEST_F(Requests, readlinkAnswersTheTextOfEveryLinkInTheShare)
{
    write_text(source() / "present", "p");
    for (const std::string text : {"missing", "../../nowhere/at/all", "/etc/shadow", "present"})
    {
        SCOPED_TRACE(text);
        const auto link = source() / ("to-" + std::to_string(std::hash<std::string>{}(text)));
        fs::create_symlink(text, link);
        const auto answer = request(Request{SSH_FXP_READLINK}.path(link));
        ASSERT_EQ(answer.kind, Reply::Kind::names) << answer.message;
        ASSERT_EQ(answer.names.size(), 1u);
        EXPECT_EQ(answer.names[0].file_name, text);
    }

    fs::create_symlink("/etc/shadow", source() / "shadow");
    EXPECT_EQ(status_of(Request{SSH_FXP_STAT}.path(source() / "shadow")), SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(status_of(Request{SSH_FXP_OPEN}.path(source() / "shadow").flags(SSH_FXF_READ)),
              SSH_FX_PERMISSION_DENIED);
}

TEST_F(Requests, realpathAnswersThePathInsideTheInstance)
{
    fs::create_directories(source() / "sub");
    const auto root = request(Request{SSH_FXP_REALPATH}.path(source()));
    ASSERT_EQ(root.kind, Reply::Kind::name);
    EXPECT_EQ(root.names[0].file_name, target);
    const auto below = request(Request{SSH_FXP_REALPATH}.path("sub/x"));
    ASSERT_EQ(below.kind, Reply::Kind::name);
    EXPECT_EQ(below.names[0].file_name, std::string{target} + "/sub/x");
}

TEST_F(Requests, unknownRequestsAndExtensionsAreUnsupported)
{
    const auto init = request(Request{SSH_FXP_INIT});
    EXPECT_EQ(init.status, SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(init.message, "Unsupported message");
    const auto statvfs =
        request(Request{SSH_FXP_EXTENDED}.extension("statvfs@openssh.com").path(source()));
    EXPECT_EQ(statvfs.status, SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(statvfs.message, "Unsupported message");
    EXPECT_EQ(status_of(Request{SSH_FXP_EXTENDED}), SSH_FX_FAILURE);
}
} // namespace
