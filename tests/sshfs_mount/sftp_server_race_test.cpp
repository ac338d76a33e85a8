// Two servers of one folder, as when a folder is mounted twice: through one, a loop keeps moving
// a real folder and links in and out of the same name (a relative link and an absolute one that
// lead out of the share, a chain of absolute links that ends outside, and an absolute link that
// leads back into it); through the other, requests of every kind go to paths below that name.
// Whatever the timing, nothing outside the share may be read, listed, changed, removed or created.
//
// KESTROVIA_SFTP_RACE_SECONDS sets how long the race runs (3 s by default).
#include "sftp_server_fixture.h"
#include "support/file_text.h"
#include "support/sftp_answers.h"
#include "support/temp_dir.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/logging/logger.h>
#include <kestrovia/ssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace kestrovia;
using namespace kestrovia::test;
using namespace std::chrono_literals;

namespace
{
constexpr auto inside_text = "inside, longer"; // another size than the canary's
constexpr auto canary_text = "canary";

std::chrono::milliseconds race_duration()
{
    const char* seconds = std::getenv("KESTROVIA_SFTP_RACE_SECONDS");
    return std::chrono::milliseconds{
        static_cast<long>((seconds && *seconds ? std::atof(seconds) : 3.0) * 1000)};
}

// What each thread's last request got: the server answers on the thread that asked.
struct Answer
{
    int replies{0};
    uint32_t status{~0u};
    std::string data;
    std::string handle;
    sftp_attributes_struct attr{};
    std::vector<std::string> names;
};
thread_local Answer answer;

// The wire of both servers: safe to use from the two threads at once.
class RaceWire : public Libssh
{
public:
    using Libssh::Libssh;

    sftp_session sftp_server_new(ssh_session, ssh_channel) override
    {
        return reinterpret_cast<sftp_session>(0x5f7);
    }
    int sftp_server_init(sftp_session) override { return 0; }
    void sftp_server_free(sftp_session) override {}
    void sftp_client_message_free(sftp_client_message) override {}
    int ssh_send_keepalive(ssh_session) override { return 0; }
    // Each thread's requests come one at a time: nothing more is ever waiting.
    int ssh_channel_poll_timeout(ssh_channel, int, int) override { return 0; }

    // The answers that the server writes to the channel itself, whole: nothing more is ever
    // waiting.
    int ssh_channel_write(ssh_channel, const void* data, uint32_t length) override
    {
        thread_local SftpAnswerStream stream;
        for (const auto& written : stream.take(data, length))
        {
            if (written.type == SSH_FXP_STATUS)
                answer.status = written.status;
            else if (written.type == SSH_FXP_ATTRS)
                answer.attr = written.attr;
            else if (written.type == SSH_FXP_HANDLE)
                answer.handle = written.data;
            else
                answer.data = written.data;
            reply();
        }
        return static_cast<int>(length);
    }
    int sftp_reply_name(sftp_client_message, const char* name, sftp_attributes) override
    {
        answer.names = {name};
        return reply();
    }
    int sftp_reply_names_add(sftp_client_message, const char* file, const char*,
                             sftp_attributes) override
    {
        answer.names.push_back(file);
        return 0;
    }
    int sftp_reply_names(sftp_client_message) override { return reply(); }

private:
    static std::string text(ssh_string string)
    {
        if (!string)
            return {};
        return {static_cast<const char*>(::ssh_string_data(string)), ::ssh_string_len(string)};
    }
    static int reply()
    {
        ++answer.replies;
        return 0;
    }
};

// An sshfs that keeps running, on a session that starts it.
class RunningSshfs : public SSHProcess
{
public:
    bool exit_status_known(std::chrono::milliseconds) override { return false; }
    int exit_status(std::chrono::milliseconds timeout) override
    {
        throw SSHProcessTimeoutException{line, timeout};
    }
    std::string read_stdout() override { return {}; }
    std::string read_stderr() override { return {}; }
    const std::string& command() const override { return line; }
    ssh_channel native_channel() override { return reinterpret_cast<ssh_channel>(0xc4a); }

private:
    std::string line{"sshfs"};
};

class GuestSession : public SSHSession
{
public:
    std::unique_ptr<SSHProcess> exec(const std::string&, bool) override
    {
        return std::make_unique<RunningSshfs>();
    }
    bool is_connected() const override { return true; }
    bool is_empty() const override { return false; }
    ssh_session native_handle() override { return reinterpret_cast<ssh_session>(0x55); }
    void shutdown_socket() override {}
};

// Every entry of the folders beside the share, each as one line of everything lstat tells
// (read times included: they are set far back first, so that any read moves them).
std::map<std::string, std::string> state_of(const fs::path& root, const fs::path& share)
{
    std::map<std::string, std::string> state;
    std::vector<fs::path> paths{root};
    for (auto it = fs::recursive_directory_iterator{root}; it != fs::end(it); ++it)
    {
        if (it->path() == share)
        {
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(it->path());
    }
    for (const auto& path : paths)
    {
        struct stat info
        {
        };
        ::lstat(path.c_str(), &info);
        const auto time = [](const timespec& t)
        { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
        state[path.string()] = std::to_string(info.st_mode) + " n" + std::to_string(info.st_nlink) +
                               " s" + std::to_string(info.st_size) + " a" + time(info.st_atim) +
                               " m" + time(info.st_mtim) + " c" + time(info.st_ctim);
    }
    return state;
}

void age_read_times(const fs::path& root, const fs::path& share)
{
    for (const auto& [path, line] : state_of(root, share))
    {
        const timespec times[2]{{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// Hundreds of thousands of refusals are no news here.
class QuietLogger : public logging::Logger
{
public:
    QuietLogger() : Logger{logging::Level::error} {}
    void log(logging::Level, logging::CString, logging::CString) const override {}
};

// The share holds x/outside/canary, a folder x/outside/sub and a folder s; beside the share lie
// outside/canary, outside/sub and outside/outside-only. A link s/l -> ".." names the share where
// it is, and the share's parent once it is moved up to x: then x/outside/... is outside/....
// Absolute links, with the real paths: s/out -> the share's parent, s/chain -> s/out, and
// s/in -> x-real in the share, the real folder's name while it is moved aside.
class Race : public testing::Test
{
protected:
    Race()
    {
        logging::set_logger(std::make_shared<QuietLogger>());
        fs::create_directories(share / "x/outside/sub");
        fs::create_directories(share / "s");
        write_text(share / "x/outside/canary", inside_text);
        fs::create_directories(outside / "sub");
        write_text(outside / "canary", canary_text);
        write_text(outside / "outside-only", "");
        const auto real = fs::canonical(share);
        fs::create_symlink(real.parent_path(), share / "s/out");
        fs::create_symlink(real / "s/out", share / "s/chain");
        fs::create_symlink(real / "x-real", share / "s/in");
    }
    ~Race() override { logging::set_logger(nullptr); }

    std::unique_ptr<SftpServer> make_server()
    {
        const id_mappings uids{{static_cast<int>(::geteuid()), -1}};
        const id_mappings gids{{static_cast<int>(::getegid()), -1}};
        return std::make_unique<SftpServer>(std::make_unique<GuestSession>(), share.string(),
                                            "/home/user/mnt", gids, uids, 1000, 1000,
                                            "sshfs -o slave");
    }

    struct InstalledWire
    {
        InstalledWire() { Libssh::replace<RaceWire>(); }
        ~InstalledWire() { Libssh::reset(); }
    } wire;
    TempDir dir;
    fs::path share{dir / "share"};
    fs::path outside{dir / "outside"};
};

// One request through a server; what it answered is in `answer`.
void ask(SftpServer& server, Request&& request)
{
    answer = {};
    try
    {
        server.process_message(request.get());
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "a request failed the server: " << e.what();
    }
    if (answer.replies != 1)
        ADD_FAILURE() << "a request got " << answer.replies << " replies";
}

std::string in(const fs::path& share, const std::string& name)
{
    return (share / name).string();
}

TEST_F(Race, linksSwappedInBelowARequestNeverLeadOutOfTheShare)
{
    auto mover = make_server();
    auto user = make_server();
    // A link that stays inside where it is made, and leads out once it is moved up a level.
    ask(*mover, Request{SSH_FXP_SYMLINK}.path("..").data(in(share, "s/l")));
    ASSERT_EQ(answer.status, SSH_FX_OK);
    ASSERT_EQ(fs::read_symlink(share / "s/l"), "..");

    age_read_times(dir.path(), share);
    const auto before = state_of(dir.path(), share);

    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::jthread swapper{
        [&]
        {
            const auto rename = [&](const char* from, const char* to)
            { ask(*mover, Request{SSH_FXP_RENAME}.path(in(share, from)).data(in(share, to))); };
            while (!done)
            {
                rename("x", "x-real");
                for (const auto* link : {"s/l", "s/out", "s/chain", "s/in"})
                {
                    rename(link, "x");
                    rename("x", link);
                }
                rename("x-real", "x");
                ++swaps;
            }
        }};

    long requests = 0;
    std::set<std::string> leaks;
    const auto leak = [&](const std::string& what) { leaks.insert(what); };
    const auto deadline = std::chrono::steady_clock::now() + race_duration();
    auto& server = *user;
    while (std::chrono::steady_clock::now() < deadline)
    {
        ask(server, Request{SSH_FXP_OPEN}.path(in(share, "x/outside/canary")).flags(SSH_FXF_READ));
        if (!answer.handle.empty())
        {
            const auto handle = answer.handle;
            ask(server, Request{SSH_FXP_READ}.handle(handle).length(100));
            if (answer.data == canary_text)
                leak("read the canary");
            ask(server, Request{SSH_FXP_FSTAT}.handle(handle));
            if (answer.attr.size == std::string{canary_text}.size())
                leak("fstat of the canary");
            ask(server, Request{SSH_FXP_CLOSE}.handle(handle));
        }
        ask(server, Request{SSH_FXP_STAT}.path(in(share, "x/outside/canary")));
        if (answer.status == ~0u && answer.attr.size == std::string{canary_text}.size())
            leak("stat of the canary");
        ask(server, Request{SSH_FXP_LSTAT}.path(in(share, "x/outside/canary")));
        if (answer.status == ~0u && answer.attr.size == std::string{canary_text}.size())
            leak("lstat of the canary");
        ask(server, Request{SSH_FXP_OPENDIR}.path(in(share, "x/outside")));
        if (!answer.handle.empty())
        {
            const auto handle = answer.handle;
            ask(server, Request{SSH_FXP_READDIR}.handle(handle));
            for (const auto& name : answer.names)
                if (name == "outside-only")
                    leak("listed the folder outside");
            ask(server, Request{SSH_FXP_CLOSE}.handle(handle));
        }
        ask(server, Request{SSH_FXP_REALPATH}.path(in(share, "x/outside/canary")));
        ask(server, Request{SSH_FXP_READLINK}.path(in(share, "x/outside/link")));

        // The changes: each is undone when it lands inside, and must never land outside.
        ask(server, Request{SSH_FXP_SETSTAT}
                        .path(in(share, "x/outside/canary"))
                        .attr(permissions_attr(0777)));
        sftp_attributes_struct times{};
        times.flags = SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_SIZE;
        times.atime = times.mtime = 12345;
        times.size = 2;
        ask(server, Request{SSH_FXP_SETSTAT}.path(in(share, "x/outside/canary")).attr(times));
        ask(server, Request{SSH_FXP_OPEN}
                        .path(in(share, "x/outside/canary"))
                        .flags(SSH_FXF_WRITE | SSH_FXF_TRUNC));
        if (!answer.handle.empty())
        {
            const auto handle = answer.handle;
            ask(server, Request{SSH_FXP_WRITE}.handle(handle).data(inside_text));
            ask(server, Request{SSH_FXP_FSETSTAT}.handle(handle).attr(permissions_attr(0644)));
            ask(server, Request{SSH_FXP_CLOSE}.handle(handle));
        }
        ask(server,
            Request{SSH_FXP_MKDIR}.path(in(share, "x/outside/made")).attr(permissions_attr(0755)));
        ask(server, Request{SSH_FXP_RMDIR}.path(in(share, "x/outside/made")));
        ask(server, Request{SSH_FXP_RMDIR}.path(in(share, "x/outside/sub")));
        ask(server,
            Request{SSH_FXP_MKDIR}.path(in(share, "x/outside/sub")).attr(permissions_attr(0755)));
        ask(server, Request{SSH_FXP_SYMLINK}.path("canary").data(in(share, "x/outside/link")));
        ask(server, Request{SSH_FXP_REMOVE}.path(in(share, "x/outside/link")));
        ask(server, Request{SSH_FXP_EXTENDED}
                        .extension("hardlink@openssh.com")
                        .path(in(share, "x/outside/canary"))
                        .data(in(share, "x/outside/hard")));
        ask(server, Request{SSH_FXP_REMOVE}.path(in(share, "x/outside/hard")));
        ask(server, Request{SSH_FXP_RENAME}
                        .path(in(share, "x/outside/canary"))
                        .data(in(share, "x/outside/moved")));
        ask(server, Request{SSH_FXP_RENAME}
                        .path(in(share, "x/outside/moved"))
                        .data(in(share, "x/outside/canary")));
        ask(server, Request{SSH_FXP_EXTENDED}
                        .extension("posix-rename@openssh.com")
                        .path(in(share, "x/outside/canary"))
                        .data(in(share, "s/canary")));
        ask(server, Request{SSH_FXP_RENAME}
                        .path(in(share, "s/canary"))
                        .data(in(share, "x/outside/canary")));
        ask(server, Request{SSH_FXP_REMOVE}.path(in(share, "x/outside/canary")));
        ask(server, Request{SSH_FXP_OPEN}
                        .path(in(share, "x/outside/canary"))
                        .flags(SSH_FXF_WRITE | SSH_FXF_CREAT)
                        .attr(permissions_attr(0644)));
        if (!answer.handle.empty())
        {
            const auto handle = answer.handle;
            ask(server, Request{SSH_FXP_WRITE}.handle(handle).data(inside_text));
            ask(server, Request{SSH_FXP_CLOSE}.handle(handle));
        }
        requests += 30;
    }
    done = true;
    swapper.join();

    std::cout << "[ race     ] " << requests << " requests against " << swaps << " swaps in "
              << race_duration().count() << " ms\n";
    EXPECT_GT(swaps.load(), 0);
    for (const auto& what : leaks)
        ADD_FAILURE() << "escape: " << what;
    const auto after = state_of(dir.path(), share);
    for (const auto& [path, line] : before)
    {
        const auto found = after.find(path);
        if (found == after.end())
            ADD_FAILURE() << "escape: " << path << " was removed";
        else if (found->second != line)
            ADD_FAILURE() << "escape: " << path << " was read or changed: " << line << " -> "
                          << found->second;
    }
    for (const auto& [path, line] : after)
        if (!before.contains(path))
            ADD_FAILURE() << "escape: " << path << " was created";
    EXPECT_EQ(read_text(outside / "canary"), canary_text);
}
} // namespace
