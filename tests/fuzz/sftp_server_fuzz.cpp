// The SFTP server fed the packet stream that a guest's sshfs (or anything else in a hostile
// guest) can send. It serves a shared folder made afresh for each input, beside which lie a
// folder outside and a sibling whose name only begins like the shared one's; links in the shared
// folder lead out in every way a guest could have planted. The server runs with the rights of an
// unprivileged user (the file-system identity of uid and gid 65534), so that a hole cannot harm
// the host that runs the fuzzer.
//
// A crash besides the sanitizers': anything outside the shared folder read, created, changed or
// removed (every entry's content, size, mode, owner, link count, link target and times are
// compared, read times included: they are set back before each input, so that a read shows), and
// a request that does not get exactly one reply.
#include "fuzz_input.h"
#include "sftp_packets.h"
#include "support/sftp_answers.h"

#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/sshfs_mount/sftp_server.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrovia;

namespace
{
constexpr uid_t guest_uid = 65534;
constexpr gid_t guest_gid = 65534;

sftp_session fake_sftp()
{
    return reinterpret_cast<sftp_session>(0x5f7);
}

// The wire: replies are counted and their contents touched (so that the sanitizers see what
// they point to).
class WireLibssh : public Libssh
{
public:
    using Libssh::Libssh;

    sftp_session sftp_server_new(ssh_session, ssh_channel) override { return fake_sftp(); }
    int sftp_server_init(sftp_session) override { return 0; }
    void sftp_server_free(sftp_session) override {}
    void sftp_client_message_free(sftp_client_message) override {}
    int ssh_send_keepalive(ssh_session) override { return 0; }
    // One request at a time: nothing more is ever waiting, so each answer leaves whole.
    int ssh_channel_poll_timeout(ssh_channel, int, int) override { return 0; }

    int sftp_reply_data(sftp_client_message, const void* data, int length) override
    {
        if (length < 0)
            std::abort();
        sink = std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
        return reply();
    }
    // The answers that the server writes to the channel itself leave whole, nothing more ever
    // waiting: each write must hold whole answers whose lengths say what follows them.
    int ssh_channel_write(ssh_channel, const void* data, uint32_t length) override
    {
        try
        {
            for (const auto& answer : stream.take(data, length))
            {
                sink = answer.data + answer.message;
                reply();
            }
        }
        catch (const std::runtime_error&)
        {
            std::abort();
        }
        if (!stream.pending().empty())
            std::abort();
        return static_cast<int>(length);
    }
    int sftp_reply_name(sftp_client_message, const char* name, sftp_attributes attr) override
    {
        touch(name);
        touch(attr);
        return reply();
    }
    int sftp_reply_names_add(sftp_client_message, const char* file, const char* longname,
                             sftp_attributes attr) override
    {
        touch(file);
        touch(longname);
        touch(attr);
        return 0;
    }
    int sftp_reply_names(sftp_client_message) override { return reply(); }

    int replies{0};

private:
    static std::string text(ssh_string string)
    {
        return {static_cast<const char*>(::ssh_string_data(string)), ::ssh_string_len(string)};
    }
    void touch(const char* text)
    {
        if (text)
            sink = text;
    }
    void touch(sftp_attributes attr)
    {
        if (attr)
            sink.assign(reinterpret_cast<const char*>(attr), sizeof *attr);
    }
    int reply()
    {
        ++replies;
        return 0;
    }

    std::string sink;
    kestrovia::test::SftpAnswerStream stream;
};

// An sshfs that keeps running and a session that starts it.
class RunningSshfs : public SSHProcess
{
public:
    explicit RunningSshfs(std::string command) : line{std::move(command)} {}
    bool exit_status_known(std::chrono::milliseconds) override { return false; }
    int exit_status(std::chrono::milliseconds timeout) override
    {
        throw SSHProcessTimeoutException{line, timeout};
    }
    std::string read_stdout() override { return {}; }
    std::string read_stderr() override { return {}; }
    const std::string& command() const override { return line; }
    ssh_channel_struct* native_channel() override
    {
        return reinterpret_cast<ssh_channel_struct*>(0xc4a);
    }

private:
    std::string line;
};

class GuestSession : public SSHSession
{
public:
    std::unique_ptr<SSHProcess> exec(const std::string& command, bool) override
    {
        return std::make_unique<RunningSshfs>(command);
    }
    bool is_connected() const override { return true; }
    bool is_empty() const override { return false; }
    ssh_session native_handle() override { return reinterpret_cast<ssh_session>(0x55); }
    void shutdown_socket() override {}
};

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream{path, std::ios::binary} << content;
}

// The folders of one input, made afresh: root/shared is served; root/outside and root/shared2
// must come out as they went in.
class Playground
{
public:
    Playground()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrovia-fuzz-sftp-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
    }
    ~Playground()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }

    const fs::path& path() const { return root; }
    fs::path shared() const { return root / "shared"; }

    void reset()
    {
        for (const auto* name : {"shared", "shared2", "outside"})
            fs::remove_all(root / name);

        fs::create_directories(root / "outside/dir");
        write_file(root / "outside/secret", "secret");
        write_file(root / "outside/dir/nested", "nested");
        fs::create_symlink("secret", root / "outside/own-link");
        fs::create_directories(root / "shared2");
        write_file(root / "shared2/file", "sibling");

        fs::create_directories(shared() / "sub/deeper");
        write_file(shared() / "file.txt", "inside");
        write_file(shared() / "sub/deeper/deep.txt", "deep");
        fs::create_symlink("file.txt", shared() / "inner-link");
        fs::create_symlink("..", shared() / "sub/deeper/up");
        fs::create_symlink("../outside/secret", shared() / "leak");
        fs::create_symlink(root / "outside", shared() / "linkdir");
        fs::create_symlink(root / "outside/dir/nested", shared() / "sub/abs-leak");
        fs::create_symlink("../shared2", shared() / "sibling");
        fs::create_symlink("missing", shared() / "dangling");
        fs::create_symlink("../outside/missing", shared() / "dangling-out");
        fs::create_symlink("/", shared() / "slash");
        // Absolute links: into the share (followed), through it and out, and out by name.
        fs::create_symlink(shared() / "sub", shared() / "abs-inner");
        fs::create_symlink(shared() / "linkdir", shared() / "abs-chain");
        fs::create_symlink(shared().string() + "/../outside/secret", shared() / "sub/abs-climb");

        // The guest's user owns everything, the root included, so that a step out is not merely
        // refused by the host's permissions but shows.
        if (::lchown(root.c_str(), guest_uid, guest_gid) != 0)
            std::abort();
        known = {root};
        for (auto it = fs::recursive_directory_iterator{root}; it != fs::end(it); ++it)
        {
            if (::lchown(it->path().c_str(), guest_uid, guest_gid) != 0)
                std::abort();
            if (!it->path().string().starts_with(shared().string() + "/") && it->path() != shared())
                known.push_back(it->path());
        }
        // A read time before the last change is what makes a read update it (the walk above
        // has just read every folder).
        for (const auto& path : known)
        {
            const timespec times[2]{{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }

    // Every entry beside the shared folder, and the root itself, as one line each. The known
    // entries are looked at before any link or folder is read (reads update read times); with
    // `find_new`, the folders are then walked for entries that were not there after reset(),
    // each named "new: ...".
    std::map<std::string, std::string> outside_state(bool find_new) const
    {
        std::map<std::string, std::string> state;
        for (const auto& path : known)
            record(path, state);
        for (auto& [path, line] : state)
            if (line.starts_with("link"))
                line += " -> " + fs::read_symlink(path).string();
        if (!find_new)
            return state;
        for (auto it = fs::recursive_directory_iterator{root}; it != fs::end(it); ++it)
        {
            if (it->path() == shared())
            {
                it.disable_recursion_pending();
                continue;
            }
            if (!state.contains(it->path().string()))
                state["new: " + it->path().string()] = "";
        }
        return state;
    }

private:
    // A link's read time is left out: the server's own checks read the links on a path.
    static void record(const fs::path& path, std::map<std::string, std::string>& state)
    {
        struct stat info
        {
        };
        if (::lstat(path.c_str(), &info) != 0)
        {
            state[path.string()] = "missing";
            return;
        }
        const auto time = [](const timespec& t)
        { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
        auto line = std::string{S_ISLNK(info.st_mode) ? "link " : "entry "} +
                    std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                    std::to_string(info.st_gid) + " n" + std::to_string(info.st_nlink) + " s" +
                    std::to_string(info.st_size) + " m" + time(info.st_mtim) + " c" +
                    time(info.st_ctim);
        if (!S_ISLNK(info.st_mode))
            line += " a" + time(info.st_atim);
        state[path.string()] = line;
    }

    fs::path root;
    std::vector<fs::path> known;
};

// Takes the file-system identity of the guest's user for as long as it lives: the rights of
// uid and gid 65534 and none of root's overrides.
class GuestIdentity
{
public:
    GuestIdentity()
    {
        ::setfsgid(guest_gid);
        ::setfsuid(guest_uid);
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != guest_uid)
            std::abort();
    }
    ~GuestIdentity()
    {
        ::setfsuid(::getuid());
        ::setfsgid(::getgid());
    }
    GuestIdentity(const GuestIdentity&) = delete;
    GuestIdentity& operator=(const GuestIdentity&) = delete;
};

void report_difference(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after)
{
    for (const auto& [path, line] : before)
    {
        const auto found = after.find(path);
        if (found == after.end())
            std::fprintf(stderr, "escape: %s was removed (was %s)\n", path.c_str(), line.c_str());
        else if (found->second != line)
            std::fprintf(stderr, "escape: %s changed or was read: %s -> %s\n", path.c_str(),
                         line.c_str(), found->second.c_str());
    }
    for (const auto& [path, line] : after)
        if (!before.contains(path))
            std::fprintf(stderr, "escape: %s was created (%s)\n", path.c_str(), line.c_str());
}

Playground* playground;
WireLibssh* wire;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wire = &Libssh::replace<WireLibssh>();
    playground = new Playground;
    std::atexit([] { delete playground; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    playground->reset();
    const auto before = playground->outside_state(false);
    {
        const GuestIdentity guest;
        const std::string root = playground->path().string();
        const id_mappings own{{static_cast<int>(guest_uid), -1}};
        const id_mappings own_group{{static_cast<int>(guest_gid), -1}};
        SftpServer server{std::make_unique<GuestSession>(),
                          playground->shared().string(),
                          "/home/user/mnt",
                          own_group,
                          own,
                          1000,
                          1000,
                          "sshfs -o slave"};

        std::string_view stream{reinterpret_cast<const char*>(data), size};
        while (auto message = fuzz::next_sftp_message(stream, root))
        {
            wire->replies = 0;
            server.process_message(message->get());
            if (wire->replies != 1)
            {
                std::fprintf(stderr, "request of type %d got %d replies\n",
                             static_cast<int>(message->get()->type), wire->replies);
                std::abort();
            }
        }
    }

    const auto after = playground->outside_state(true);
    if (after != before)
    {
        report_difference(before, after);
        std::abort();
    }
    return 0;
}
