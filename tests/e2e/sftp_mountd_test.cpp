// sftp_mountd as the daemon runs it, against a real OpenSSH server on this machine that stands in
// for the instance: its sshfs mounts the shared folder into a folder of the test, so that what the
// instance sees is seen here. A "sudo" of the test's own (the machine may have none) only runs
// its command, and can be told that no sshfs is found.
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/sftp_mountd_process.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using kestrovia::test::eventually;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;

namespace
{
constexpr auto connect_deadline = 120s;
constexpr int host_user = 4242;
constexpr int host_group = 4343;

void write_script(const fs::path& path, const std::string& text)
{
    kt::write_text(path, text);
    fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

struct stat lstat_of(const fs::path& path)
{
    struct stat info
    {
    };
    ::lstat(path.c_str(), &info);
    return info;
}

// The sshfs processes whose command line holds the argument.
std::vector<pid_t> sshfs_with_argument(const std::string& argument)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator{"/proc"})
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            kt::read_text(entry.path() / "comm") != "sshfs\n")
            continue;
        const auto cmdline = kt::read_text(entry.path() / "cmdline");
        std::istringstream words{cmdline};
        for (std::string word; std::getline(words, word, '\0');)
            if (word == argument)
            {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

pid_t parent_of(pid_t pid)
{
    std::istringstream stat{kt::read_text("/proc/" + std::to_string(pid) + "/stat")};
    std::string field;
    // pid (comm) state ppid: the command may hold blanks, so skip past its closing parenthesis.
    std::getline(stat, field, ')');
    std::string state;
    pid_t parent = 0;
    stat >> state >> parent;
    return parent;
}

class SftpMountd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting and giving files to other users needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || !fs::exists("/usr/bin/sshfs"))
            GTEST_SKIP() << "no FUSE or sshfs on this machine";

        fs::create_directories(bin);
        write_script(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
        fs::create_directories(missing_bin);
        write_script(
            missing_bin / "sudo",
            "#!/bin/sh\n[ \"$1\" = which ] && [ \"$2\" = sshfs ] && exit 1\nexec \"$@\"\n");

        fs::create_directories(source);
        kt::write_text(source / "hello.txt", "written on the host\n");
        for (const auto& path : {source, source / "hello.txt"})
            ASSERT_EQ(::chown(path.c_str(), host_user, host_group), 0);
        fs::create_symlink("/etc/shadow", source / "shadow");
        ::lchown((source / "shadow").c_str(), host_user, host_group);
    }

    void TearDown() override
    {
        // A mount that a test left behind goes with it: also one whose sshfs has just lost its
        // server, whose folder then answers any look with an I/O error, and one stacked over
        // another by a restart.
        for (int attempt = 0; attempt < 4 && mounted(target); ++attempt)
            kt::run_program({"/usr/bin/fusermount3", "-u", "-z", target.string()});
        EXPECT_FALSE(mounted(target));
    }

    // Asks the kernel's mount table rather than the folder, which a dead mount cannot answer.
    static bool mounted(const fs::path& path)
    {
        std::istringstream table{kt::read_text("/proc/self/mountinfo")};
        for (std::string line; std::getline(table, line);)
        {
            std::istringstream fields{line};
            std::string id, parent, device, root, mount_point;
            fields >> id >> parent >> device >> root >> mount_point;
            if (mount_point == path.string())
                return true;
        }
        return false;
    }

    static kt::SshdServer::Options instance_options(const fs::path& path_dir)
    {
        return {.extra_config = {"SetEnv PATH=" + path_dir.string() +
                                 ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    }

    kt::SshdServer instance(const fs::path& path_dir)
    {
        return kt::SshdServer{instance_options(path_dir)};
    }

    std::vector<std::string> arguments(const kt::SshdServer& sshd) const
    {
        const auto uid_map = std::to_string(host_user) + ":-1,";
        const auto gid_map = std::to_string(host_group) + ":-1,";
        return {sshd.host(),     std::to_string(sshd.port()),
                sshd.user(),     source.string(),
                target.string(), uid_map,
                gid_map,         "4"};
    }

    bool served() const { return kt::read_text(target / "hello.txt") == "written on the host\n"; }

    // The device of the mount at the target, as its entry under /sys/class/bdi names it.
    std::string device() const
    {
        struct stat info
        {
        };
        if (::stat(target.c_str(), &info) != 0)
            return {};
        return std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    }

    // The kernel's read-ahead of the mount at the target, in KiB.
    std::string read_ahead_kb() const
    {
        return kt::read_text("/sys/class/bdi/" + device() + "/read_ahead_kb");
    }

    kt::TempDir dir;
    fs::path bin{dir / "bin"};
    fs::path missing_bin{dir / "bin-without-sshfs"};
    fs::path source{dir / "shared"};
    // Missing: the instance side makes it.
    fs::path target{dir / "instance/mnt/shared"};
};

TEST_F(SftpMountd, servesTheFolderConfinedAndMappedUntilSigterm)
{
    auto sshd = instance(bin);
    kt::SftpMountdProcess mountd{arguments(sshd), sshd.client_private_key()};
    ASSERT_TRUE(mountd.wait_for_output("Connected", connect_deadline))
        << mountd.standard_error() << sshd.log();

    // The key has left the process's environment, wiped where the kernel shows it.
    const auto environment = kt::read_text("/proc/" + std::to_string(mountd.pid()) + "/environ");
    EXPECT_EQ(environment.find("KEY="), std::string::npos);
    EXPECT_EQ(environment.find(sshd.client_private_key().substr(40, 40)), std::string::npos);

    ASSERT_TRUE(served()) << mountd.standard_error();

    // Written in the instance: on the host, owned by the shared folder's owner.
    kt::write_text(target / "from-instance.txt", "written in the instance\n");
    EXPECT_EQ(kt::read_text(source / "from-instance.txt"), "written in the instance\n");
    EXPECT_EQ(lstat_of(source / "from-instance.txt").st_uid, uid_t{host_user});
    EXPECT_EQ(lstat_of(source / "from-instance.txt").st_gid, gid_t{host_group});
    // ... and the instance sees the host's owners as its own user (root here).
    EXPECT_EQ(lstat_of(target / "hello.txt").st_uid, 0u);

    // Renaming over a file replaces it.
    fs::rename(target / "from-instance.txt", target / "hello.txt");
    EXPECT_EQ(kt::read_text(source / "hello.txt"), "written in the instance\n");
    EXPECT_FALSE(fs::exists(source / "from-instance.txt"));

    // A link made in the instance is the instance's own: it reads it and removes it.
    std::error_code error;
    fs::create_symlink("hello.txt", target / "link", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(fs::read_symlink(target / "link", error), "hello.txt") << error.message();
    EXPECT_EQ(lstat_of(source / "link").st_uid, uid_t{host_user});
    EXPECT_TRUE(fs::remove(target / "link", error)) << error.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(source / "link")));

    // No set-id bits reach the host, and a host program's go when the instance writes it.
    kt::write_text(target / "tool", "#!/bin/sh\n");
    EXPECT_EQ(::chmod((target / "tool").c_str(), 04755), 0);
    EXPECT_EQ(lstat_of(source / "tool").st_mode & 07777, 0755u);
    kt::write_text(source / "host-tool", "#!/bin/sh\n");
    ASSERT_EQ(::chown((source / "host-tool").c_str(), host_user, host_group), 0);
    ASSERT_EQ(::chmod((source / "host-tool").c_str(), 06755), 0);
    kt::write_text(target / "host-tool", "#!/bin/sh\necho planted\n");
    EXPECT_EQ(kt::read_text(source / "host-tool"), "#!/bin/sh\necho planted\n");
    EXPECT_EQ(lstat_of(source / "host-tool").st_mode & 07777, 0755u);

    // Nor FIFOs and devices: the protocol has no way to make them.
    EXPECT_NE(::mkfifo((target / "fifo").c_str(), 0666), 0);
    EXPECT_NE(::mknod((target / "device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source / "fifo")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(source / "device")));

    // Nothing outside the shared folder can be read or written through it.
    const auto shadow = kt::read_text("/etc/shadow");
    EXPECT_EQ(kt::read_text(target / "shadow"), "");
    EXPECT_EQ(::open((target / "shadow").c_str(), O_RDONLY), -1);
    EXPECT_EQ(::open((target / "shadow").c_str(), O_WRONLY | O_TRUNC), -1);
    EXPECT_EQ(::symlink("/etc/shadow", (target / "planted").c_str()), -1);
    EXPECT_EQ(::symlink("../../../../../../../etc/shadow", (target / "climbing").c_str()), -1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source / "planted")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(source / "climbing")));
    EXPECT_EQ(kt::read_text("/etc/shadow"), shadow);

    mountd.terminate();
    EXPECT_EQ(mountd.wait_for_exit(60s), 0) << mountd.standard_error();
    EXPECT_THAT(mountd.standard_output(), HasSubstr("Received signal 15. Stopping\n"));
    EXPECT_THAT(mountd.standard_output(), HasSubstr("Stopped\n"));
    // sshfs loses its server and the mount goes.
    EXPECT_TRUE(eventually([this] { return !served(); }));
}

// The server acts as root for everyone in the instance; what the instance's own kernel does not
// check there, nobody checks. Another user of the instance gets what the modes give others.
TEST_F(SftpMountd, anotherUserOfTheInstanceGetsOnlyWhatTheModesGiveIt)
{
    // Open to the other user's look-ups on the way to the mount point.
    fs::permissions(dir.path(), static_cast<fs::perms>(0755), fs::perm_options::replace);
    for (const auto& [name, mode] : {std::pair{"private", 0600}, std::pair{"readable", 0644}})
    {
        kt::write_text(source / name, std::string{name} + "\n");
        ASSERT_EQ(::chown((source / name).c_str(), host_user, host_group), 0);
        ASSERT_EQ(::chmod((source / name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    auto sshd = instance(bin);
    kt::SftpMountdProcess mountd{arguments(sshd), sshd.client_private_key()};
    ASSERT_TRUE(mountd.wait_for_output("Connected", connect_deadline)) << mountd.standard_error();
    ASSERT_TRUE(served()) << mountd.standard_error();

    // One bit per thing the other user managed, from a child that is that user.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        int managed = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(255);
        const auto tried = [&managed](int bit, int fd)
        {
            if (fd >= 0)
            {
                managed |= bit;
                ::close(fd);
            }
        };
        tried(1, ::open((target / "private").c_str(), O_RDONLY));
        tried(2, ::open((target / "readable").c_str(), O_WRONLY));
        tried(4, ::open((target / "made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (::chmod((target / "private").c_str(), 0666) == 0)
            managed |= 8;
        if (::unlink((target / "readable").c_str()) == 0)
            managed |= 16;
        // What the modes do give others stays theirs.
        tried(32, ::open((target / "readable").c_str(), O_RDONLY));
        ::_exit(managed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 32) << "1 read private, 2 wrote, 4 created, 8 chmod, 16 removed";
    EXPECT_EQ(lstat_of(source / "private").st_mode & 07777, 0600u);
    EXPECT_EQ(kt::read_text(source / "readable"), "readable\n");
    EXPECT_FALSE(fs::exists(source / "made"));
}

TEST_F(SftpMountd, anSshfsKilledInTheInstanceIsStartedAgain)
{
    auto sshd = instance(bin);
    kt::SftpMountdProcess mountd{arguments(sshd), sshd.client_private_key()};
    ASSERT_TRUE(mountd.wait_for_output("Connected", connect_deadline)) << mountd.standard_error();
    ASSERT_TRUE(served());

    // The mount reads ahead 1 MiB, and so does the one that sshfs makes again, which the kernel
    // starts at its default (on a device of its own, though it may bear the same numbers).
    EXPECT_TRUE(eventually([this] { return read_ahead_kb() == "1024\n"; })) << read_ahead_kb();
    const auto sshfs = sshfs_with_argument(":" + source.string());
    ASSERT_EQ(sshfs.size(), 1u);
    ASSERT_EQ(::kill(sshfs[0], SIGKILL), 0);

    EXPECT_TRUE(eventually([this] { return served(); })) << mountd.standard_error();
    EXPECT_TRUE(
        eventually([this] { return sshfs_with_argument(":" + source.string()).size() == 1; }));
    EXPECT_TRUE(eventually([this] { return read_ahead_kb() == "1024\n"; })) << read_ahead_kb();
    EXPECT_EQ(mountd.wait_for_exit(1s), std::nullopt) << "still serving";
}

TEST_F(SftpMountd, aLostConnectionEndsTheServerWithAnError)
{
    auto sshd = instance(bin);
    kt::SftpMountdProcess mountd{arguments(sshd), sshd.client_private_key()};
    ASSERT_TRUE(mountd.wait_for_output("Connected", connect_deadline)) << mountd.standard_error();

    // The server's process for this one connection is the one below the listener, which the
    // test started.
    const auto sshfs = sshfs_with_argument(":" + source.string());
    ASSERT_EQ(sshfs.size(), 1u);
    pid_t connection = sshfs[0];
    while (parent_of(connection) > 1 && parent_of(parent_of(connection)) != ::getpid())
        connection = parent_of(connection);
    ASSERT_EQ(parent_of(parent_of(connection)), ::getpid());
    ASSERT_EQ(::kill(connection, SIGKILL), 0);

    EXPECT_EQ(mountd.wait_for_exit(60s), 1);
    EXPECT_THAT(mountd.standard_error(), HasSubstr("SFTP server thread stopped unexpectedly.\n"));
}

// A reader in the instance whose mount's server goes away part of the way through a large file,
// or whose file the host cannot read past some point, ends with an error, and what it read before
// is the file's own bytes: never a short file read as if whole, nor zeros where a cut read's data
// was missing. The mount goes with its server.
TEST_F(SftpMountd, aReaderCutOffFailsHavingReadOnlyTheFilesBytes)
{
    std::string big;
    for (int i = 0; big.size() < (256u << 20); ++i)
        big += std::to_string(i) + "\n";
    kt::write_text(source / "big", big);
    ASSERT_EQ(::chown((source / "big").c_str(), host_user, host_group), 0);

    struct Case
    {
        const char* what;
        // What the server's reads do: a fault point of the server's, or nothing.
        std::optional<QByteArray> reads;
        bool killed;
    };
    for (const auto& [what, reads, killed] :
         {Case{"its server killed", std::nullopt, true},
          Case{"the host's read failing", QByteArray{"sftp-read.fails#300"}, false}})
    {
        SCOPED_TRACE(what);
        auto sshd = instance(bin);
        std::optional<kt::SftpMountdProcess> mountd;
        {
            const kt::ScopedEnv fault{"KESTROVIA_FAULT_POINT", reads};
            mountd.emplace(arguments(sshd), sshd.client_private_key());
        }
        ASSERT_TRUE(mountd->wait_for_output("Connected", connect_deadline))
            << mountd->standard_error();
        ASSERT_TRUE(served());
        // Kernel reads of a mebibyte, each a run of the server's answers.
        ASSERT_TRUE(eventually([this] { return read_ahead_kb() == "1024\n"; })) << read_ahead_kb();

        // The reader takes its time, so that the kernel's read-ahead runs ahead of it, as it does
        // for a reader that does something with what it reads.
        const int file = ::open((target / "big").c_str(), O_RDONLY);
        ASSERT_GE(file, 0) << std::strerror(errno);
        std::string copied;
        std::vector<char> buffer(128u << 10);
        int failure = 0;
        for (bool cut = !killed;;)
        {
            const auto count = ::read(file, buffer.data(), buffer.size());
            if (count <= 0)
            {
                failure = count < 0 ? errno : 0;
                break;
            }
            copied.append(buffer.data(), static_cast<std::size_t>(count));
            if (!cut && copied.size() > (8u << 20))
                cut = ::kill(static_cast<pid_t>(mountd->pid()), SIGKILL) == 0;
            std::this_thread::sleep_for(2ms);
        }
        ::close(file);

        ASSERT_LT(copied.size(), big.size()) << "the reader was done before it was cut off";
        EXPECT_NE(failure, 0) << "a reader cut off after " << copied.size() << " of " << big.size()
                              << " bytes ended as if the file were whole";
        const auto first_wrong = std::mismatch(copied.begin(), copied.end(), big.begin()).first;
        EXPECT_EQ(first_wrong, copied.end())
            << "the reader got bytes that are not the file's from offset "
            << (first_wrong - copied.begin()) << " of the " << copied.size() << " it read";
        EXPECT_TRUE(eventually([this] { return !mounted(target); }));
        if (!killed)
        {
            EXPECT_EQ(mountd->wait_for_exit(60s), 1) << mountd->standard_error();
        }
    }
}

TEST_F(SftpMountd, withoutSshfsInTheInstanceItExitsWithNine)
{
    auto sshd = instance(missing_bin);
    kt::SftpMountdProcess mountd{arguments(sshd), sshd.client_private_key()};
    EXPECT_EQ(mountd.wait_for_exit(connect_deadline), 9) << mountd.standard_error();
    EXPECT_EQ(mountd.standard_error(), "SSHFS was not found on the host: " + sshd.host() + "\n");
    EXPECT_EQ(mountd.standard_output(), "");
    EXPECT_FALSE(fs::exists(target)) << "nothing was prepared";
}

TEST_F(SftpMountd, aKeyThatIsRefusedOrAnInstanceThatIsNotThereExitsWithOne)
{
    auto sshd = instance(bin);
    // A key of another server.
    kt::SshdServer other;
    kt::SftpMountdProcess refused{arguments(sshd), other.client_private_key()};
    EXPECT_EQ(refused.wait_for_exit(connect_deadline), 1);
    EXPECT_THAT(refused.standard_error(), HasSubstr("ssh failed to authenticate"));

    auto args = arguments(sshd);
    args[1] = "no port";
    kt::SftpMountdProcess no_port{args, sshd.client_private_key()};
    EXPECT_EQ(no_port.wait_for_exit(connect_deadline), 1);
    EXPECT_FALSE(no_port.standard_error().empty());
}

// OpenSSH's sftp client in sshfs's place: the instance's "sshfs" runs a batch of the client's
// commands over the channel that sftp_mountd serves, joined to the client by a server program of
// the test's own that only passes bytes, and keeps the client's transcript and exit code. The
// client speaks the same protocol as sshfs, in host paths, and asks for what sshfs never does.
class SftpMountdPeerClient : public SftpMountd
{
protected:
    void SetUp() override
    {
        SftpMountd::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(peer_bin);
        fs::create_directories(local);
        write_script(peer_bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
        // The channel's input and output, which sshfs would have read and written, are held by
        // the shell that starts the client (which closes every other descriptor it inherits).
        write_script(peer_bin / "channel", "#!/bin/sh\n"
                                           "cat </proc/$CHANNEL_HOLDER/fd/3 &\n"
                                           "exec cat >/proc/$CHANNEL_HOLDER/fd/4\n");
        write_script(peer_bin / "sshfs",
                     "#!/bin/sh\n"
                     "[ \"$1\" = -V ] && { echo 'FUSE library version: 3.14.0'; exit 0; }\n"
                     "cd " +
                         local.string() +
                         " || exit 1\n"
                         "exec 3<&0 4>&1 </dev/null >" +
                         (dir / "transcript").string() +
                         " 2>&1\n"
                         "CHANNEL_HOLDER=$$ /usr/bin/sftp -b " +
                         (dir / "batch").string() + " -D " + (peer_bin / "channel").string() +
                         "\n"
                         "echo $? >" +
                         (dir / "code.new").string() +
                         "\n"
                         "mv " +
                         (dir / "code.new").string() + " " + (dir / "code").string() + "\n");
    }

    struct Transcript
    {
        int exit_code{-1};
        std::string text;
    };

    // Runs the commands, in which "@" stands for the shared folder, through one mount server.
    Transcript run_batch(std::string commands)
    {
        for (auto at = commands.find('@'); at != std::string::npos; at = commands.find('@', at))
        {
            commands.replace(at, 1, source.string());
            at += source.string().size();
        }
        kt::write_text(dir / "batch", commands);
        fs::remove(dir / "code");
        auto sshd = instance(peer_bin);
        kt::SftpMountdProcess mountd{arguments(sshd), sshd.client_private_key()};
        const bool ended = eventually([this] { return fs::exists(dir / "code"); }, 120s);
        Transcript result;
        result.text = kt::read_text(dir / "transcript");
        if (ended)
            result.exit_code = std::stoi(kt::read_text(dir / "code"));
        else
            ADD_FAILURE() << "the client never ended:\n" << result.text << mountd.standard_error();
        // Still serving, or ended with its client: either way it stops when told.
        mountd.terminate();
        EXPECT_NE(mountd.wait_for_exit(60s), std::nullopt) << mountd.standard_error();
        EXPECT_THAT(mountd.standard_error(), Not(HasSubstr("terminate called")));
        return result;
    }

    fs::path peer_bin{dir / "bin-peer"};
    fs::path local{dir / "local"};
};

// What each command of a batch printed (its errors), by the command as the batch holds it.
std::map<std::string, std::string> by_command(const std::string& transcript)
{
    std::map<std::string, std::string> said;
    std::istringstream lines{transcript};
    std::string command;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.starts_with("sftp> "))
            said[command = line.substr(6)];
        else
            said[command] += line + "\n";
    }
    return said;
}

TEST_F(SftpMountdPeerClient, everyRequestGetsItsStatusAndNothingLeadsOut)
{
    kt::write_text(local / "upload", std::string(100000, 'u'));
    fs::create_directories(source / "folder");
    kt::write_text(source / "folder" / "inner", "inner\n");
    for (const auto& path : {source / "folder", source / "folder" / "inner"})
        ASSERT_EQ(::chown(path.c_str(), host_user, host_group), 0);
    fs::create_directories(dir / "outside");
    kt::write_text(dir / "outside" / "secret", "secret\n");
    const auto passwd = kt::read_text("/etc/passwd");

    struct Case
    {
        std::string command;
        // What the client says of the server's answer; empty for a success.
        std::string said;
    };
    const std::vector<Case> cases{
        {"put -f upload @/put", ""},
        {"put -p upload @/preserved", ""},
        {"rename @/put @/hello.txt", ""},
        // A file or a folder in the way of a folder is no file to replace.
        {"mkdir @/empty", ""},
        {"rename @/hello.txt @/folder", ": Failure"},
        {"rename @/folder @/empty", ": Failure"},
        {"rename @/nothing @/renamed", ": No such file or directory"},
        {"ln @/preserved @/hard", ""},
        {"ln -s preserved @/relative", ""},
        {"ln -s @/preserved @/absolute", ""},
        {"ln -s nowhere @/dangling", ""},
        {"ln -s folder @/folder-link", ""},
        {"ln -s ../outside/secret @/climbing", ": Permission denied"},
        {"ln -s /etc/passwd @/out", ": Permission denied"},
        {"ln /etc/passwd @/hard-passwd", ": Permission denied"},
        {"get @/relative got-relative", ""},
        {"get @/folder-link/inner got-inner", ""},
        {"get @/dangling got-dangling", "No such file or directory"},
        {"get @/shadow got-shadow", "Permission denied"},
        {"chmod 4711 @/preserved", ""},
        {"chown 0 @/preserved", ""},
        {"rmdir @/folder", ": Failure"},
        {"rm @/folder", ": Failure"},
        {"rm @/nothing", ": No such file or directory"},
        {"cd /etc", "permission denied"},
        {"ls /etc", "not found"},
        {"get /etc/passwd got-passwd", "not found"},
        {"put upload @/../planted", "Permission denied"},
        {"put upload @/shadow", "Permission denied"},
        {"rename @/shadow @/../stolen", ": Permission denied"},
        {"rename /etc/passwd @/passwd", ": Permission denied"},
        // Extensions that the server does not announce are not asked for.
        {"df @", "Server does not support statvfs@openssh.com extension"},
        {"copy @/preserved @/copied", "Server does not support copy-data extension"},
    };
    std::string batch;
    for (const auto& c : cases)
        batch += "-" + c.command + "\n";
    const auto result = run_batch(batch);
    EXPECT_EQ(result.exit_code, 0) << result.text;

    auto said = by_command(result.text);
    for (const auto& c : cases)
    {
        auto command = "-" + c.command;
        for (auto at = command.find('@'); at != std::string::npos; at = command.find('@', at))
            command.replace(at, 1, source.string());
        const auto& text = said[command];
        if (c.said.empty())
            EXPECT_THAT(text,
                        Not(AnyOf(HasSubstr("Failure"), HasSubstr("denied"), HasSubstr("No such"),
                                  HasSubstr("not found"), HasSubstr("support"))))
                << command;
        else
            EXPECT_THAT(text, HasSubstr(c.said)) << command;
    }

    // What was asked is done on the host, owned by the folder's owner, without set-id bits.
    EXPECT_EQ(kt::read_text(source / "hello.txt"), std::string(100000, 'u'));
    EXPECT_EQ(lstat_of(source / "hard").st_ino, lstat_of(source / "preserved").st_ino);
    EXPECT_EQ(lstat_of(source / "preserved").st_mode & 07777, 0711u);
    EXPECT_EQ(lstat_of(source / "preserved").st_uid, uid_t{host_user});
    EXPECT_EQ(fs::read_symlink(source / "relative"), "preserved");
    EXPECT_EQ(fs::read_symlink(source / "absolute"), source / "preserved");
    EXPECT_EQ(fs::read_symlink(source / "dangling"), "nowhere");
    EXPECT_EQ(kt::read_text(local / "got-relative"), std::string(100000, 'u'));
    EXPECT_EQ(kt::read_text(local / "got-inner"), "inner\n");
    EXPECT_EQ(kt::read_text(source / "folder" / "inner"), "inner\n");
    EXPECT_TRUE(fs::is_directory(source / "empty"));
    // And nothing outside it was read, made or changed.
    for (const auto& name : {"got-shadow", "got-passwd", "got-dangling"})
        EXPECT_FALSE(fs::exists(local / name) && !kt::read_text(local / name).empty()) << name;
    for (const auto& path : {dir / "planted", dir / "stolen", source / "passwd",
                             source / "climbing", source / "out", source / "hard-passwd"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(fs::read_symlink(source / "shadow"), "/etc/shadow");
    EXPECT_EQ(kt::read_text("/etc/passwd"), passwd);
    EXPECT_EQ(kt::read_text(dir / "outside" / "secret"), "secret\n");
}

// sshfs as users run it by hand, with the options that make it retry a rename over what is in
// the way and reconnect, against every kind of request that a program in the instance makes of
// a mount. Nothing of it reaches outside the shared folder, and each answer is what the same
// call gives on a local disk, or a refusal.
class SftpMountdSshfsOptions : public SftpMountd
{
protected:
    void SetUp() override
    {
        SftpMountd::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(options_bin);
        write_script(options_bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
        write_script(options_bin / "sshfs",
                     "#!/bin/sh\n[ \"$1\" = -V ] && exec /usr/bin/sshfs -V\n"
                     "exec /usr/bin/sshfs \"$@\" -o workaround=rename -o reconnect\n");
        fs::create_directories(dir / "outside");
        kt::write_text(dir / "outside" / "secret", "secret\n");
        sshd.emplace(instance_options(options_bin));
        mountd.emplace(arguments(*sshd), sshd->client_private_key());
        ASSERT_TRUE(mountd->wait_for_output("Connected", connect_deadline))
            << mountd->standard_error() << sshd->log();
        ASSERT_TRUE(eventually([this] { return served(); })) << mountd->standard_error();
    }

    void TearDown() override
    {
        // Whatever a test did, the server neither crashed nor ended by itself.
        if (mountd)
        {
            EXPECT_EQ(mountd->wait_for_exit(0s), std::nullopt) << mountd->standard_error();
            mountd->terminate();
            EXPECT_EQ(mountd->wait_for_exit(60s), 0) << mountd->standard_error();
        }
        EXPECT_EQ(kt::read_text(dir / "outside" / "secret"), "secret\n");
        SftpMountd::TearDown();
    }

    // The error of a call that failed, 0 for one that succeeded.
    static int error_of(int result) { return result < 0 ? errno : 0; }

    fs::path options_bin{dir / "bin-options"};
    std::optional<kt::SshdServer> sshd;
    std::optional<kt::SftpMountdProcess> mountd;
};

TEST_F(SftpMountdSshfsOptions, namesLinksAndRenamesAreAnsweredAsOnADiskOrRefused)
{
    const auto at = [this](const std::string& name) { return (target / name).string(); };
    const auto host = [this](const std::string& name) { return source / name; };

    // Renames over a file replace it; what is in the way of a folder stays, and nothing is lost
    // or left under another name, retried or not.
    kt::write_text(target / "new", "new\n");
    EXPECT_EQ(error_of(::rename(at("new").c_str(), at("hello.txt").c_str())), 0);
    EXPECT_EQ(kt::read_text(host("hello.txt")), "new\n");
    fs::create_directories(target / "from");
    kt::write_text(target / "from" / "kept", "kept\n");
    fs::create_directories(target / "in-the-way");
    EXPECT_NE(error_of(::rename(at("from").c_str(), at("in-the-way").c_str())), 0);
    EXPECT_NE(error_of(::rename(at("hello.txt").c_str(), at("in-the-way").c_str())), 0);
    EXPECT_NE(error_of(::rename(at("in-the-way").c_str(), at("hello.txt").c_str())), 0);
    EXPECT_EQ(kt::read_text(host("from") / "kept"), "kept\n");
    EXPECT_EQ(kt::read_text(host("hello.txt")), "new\n");
    EXPECT_TRUE(fs::is_directory(host("in-the-way")));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{source})
        ++entries;
    // hello.txt, shadow, from, in-the-way
    EXPECT_EQ(entries, 4u);

    // Hard links, and links whose text stays inside, relative or absolute on the host, or leads
    // nowhere; readlink gives each text back.
    EXPECT_EQ(error_of(::link(at("hello.txt").c_str(), at("hard").c_str())), 0);
    EXPECT_EQ(lstat_of(host("hard")).st_ino, lstat_of(host("hello.txt")).st_ino);
    const std::pair<std::string, std::string> made[] = {{"hello.txt", "relative"},
                                                        {host("hello.txt").string(), "absolute"},
                                                        {"nowhere", "dangling"},
                                                        {"./from", "folder-link"}};
    for (const auto& [text, name] : made)
    {
        EXPECT_EQ(error_of(::symlink(text.c_str(), at(name).c_str())), 0) << name;
        EXPECT_EQ(fs::read_symlink(host(name)), text) << name;
        EXPECT_EQ(lstat_of(host(name)).st_uid, uid_t{host_user}) << name;
    }
    EXPECT_EQ(fs::read_symlink(target / "relative"), "hello.txt");
    EXPECT_EQ(fs::read_symlink(target / "absolute"), "hello.txt") << "made relative by sshfs";
    EXPECT_EQ(kt::read_text(target / "absolute"), "new\n");
    EXPECT_EQ(kt::read_text(target / "folder-link" / "kept"), "kept\n");
    EXPECT_EQ(error_of(::open(at("dangling").c_str(), O_RDONLY)), ENOENT);

    // Links that would lead out are never made, whatever form their text takes; one that the
    // host made is not followed.
    for (const auto* text : {"../../../outside/secret", "/etc/passwd", "from/../../outside",
                             "/proc/self/root/etc/passwd"})
    {
        EXPECT_EQ(error_of(::symlink(text, at("out").c_str())), EACCES) << text;
        EXPECT_FALSE(fs::exists(fs::symlink_status(host("out")))) << text;
    }
    EXPECT_NE(error_of(::open(at("shadow").c_str(), O_RDONLY)), 0);

    // Names as long as a name may be, and names with a line break or bytes that are no UTF-8,
    // are made and listed as they are; a longer name is refused.
    const std::vector<std::string> names{std::string(255, 'n'), "line\nbreak", "\xff\xfe"};
    for (const auto& name : names)
    {
        const int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_TRUE(fs::exists(host(name)));
        EXPECT_TRUE(fs::exists(target / name));
    }
    EXPECT_NE(error_of(::open(at(std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    std::error_code error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(host(std::string(256, 'n')), error)));
}

TEST_F(SftpMountdSshfsOptions, sizesOffsetsTimesModesAndSyncsReachTheHostsFile)
{
    const auto file = target / "data";
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, "start", 5, 0), 5);
    EXPECT_EQ(error_of(::fsync(fd)), 0);
    EXPECT_EQ(error_of(::fdatasync(fd)), 0);
    // A write a tebibyte in makes a sparse file of that size on the host.
    constexpr off_t far = off_t{1} << 40;
    EXPECT_EQ(::pwrite(fd, "far", 3, far), 3);
    char buffer[8]{};
    EXPECT_EQ(::pread(fd, buffer, 0, 0), 0);
    EXPECT_EQ(::pread(fd, buffer, 3, far), 3);
    EXPECT_EQ(std::string(buffer, 3), "far");
    EXPECT_EQ(::pread(fd, buffer, 8, far + 3), 0) << "past the end";
    EXPECT_EQ(::pread(fd, buffer, 4, far / 2), 4);
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
    ::close(fd);
    const auto on_host = lstat_of(source / "data");
    EXPECT_EQ(on_host.st_size, far + 3);
    EXPECT_LT(on_host.st_blocks, 1024) << "the hole takes no room";

    // Truncation both ways, times far back and far ahead, and modes.
    EXPECT_EQ(error_of(::truncate(file.c_str(), 2)), 0);
    EXPECT_EQ(kt::read_text(source / "data"), "st");
    EXPECT_EQ(error_of(::truncate(file.c_str(), off_t{8} << 30)), 0);
    EXPECT_EQ(lstat_of(source / "data").st_size, off_t{8} << 30);
    for (const time_t when : {time_t{1}, time_t{1234567890}, time_t{4102444800}})
    {
        const timespec times[2]{{when, 0}, {when, 0}};
        EXPECT_EQ(error_of(::utimensat(AT_FDCWD, file.c_str(), times, 0)), 0) << when;
        EXPECT_EQ(lstat_of(source / "data").st_mtim.tv_sec, when);
        EXPECT_EQ(lstat_of(file).st_mtim.tv_sec, when);
    }
    EXPECT_EQ(error_of(::chmod(file.c_str(), 06640)), 0);
    EXPECT_EQ(lstat_of(source / "data").st_mode & 07777, 0640u);

    // The file system's figures are answered (sshfs's own, as the server announces none).
    struct statvfs figures
    {
    };
    EXPECT_EQ(error_of(::statvfs(target.c_str(), &figures)), 0);
    EXPECT_GE(figures.f_namemax, 255u);
}

// A program in the instance may hold many files and folders open at once, as many as on a disk
// of its own; each handle stays its own file's to the end.
TEST_F(SftpMountdSshfsOptions, manyFilesAndFoldersStayOpenAtOnce)
{
    constexpr int files = 600;
    constexpr int folders = 100;
    std::vector<int> open;
    for (int index = 0; index < files; ++index)
    {
        const auto name = target / ("file-" + std::to_string(index));
        const int fd = ::open(name.c_str(), O_CREAT | O_RDWR, 0644);
        if (fd < 0)
        {
            ADD_FAILURE() << "the open of file " << index << " failed: " << std::strerror(errno);
            break;
        }
        open.push_back(fd);
        const auto text = std::to_string(index);
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    std::vector<DIR*> listings;
    for (int index = 0; index < folders; ++index)
    {
        const auto name = target / ("folder-" + std::to_string(index));
        fs::create_directories(name);
        DIR* listing = ::opendir(name.c_str());
        if (!listing)
        {
            ADD_FAILURE() << "the listing of folder " << index
                          << " failed: " << std::strerror(errno);
            break;
        }
        listings.push_back(listing);
    }
    for (std::size_t index = 0; index < open.size(); ++index)
    {
        char buffer[16]{};
        const auto count = ::pread(open[index], buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0),
                  std::to_string(index));
    }
    for (DIR* listing : listings)
    {
        int entries = 0;
        while (::readdir(listing))
            ++entries;
        EXPECT_EQ(entries, 2) << "only . and ..";
        ::closedir(listing);
    }
    for (const int fd : open)
        EXPECT_EQ(::close(fd), 0);
    for (int index = 0; index < files; index += 97)
        EXPECT_EQ(kt::read_text(source / ("file-" + std::to_string(index))), std::to_string(index));
}

struct BadStart
{
    const char* what;
    std::vector<std::string> arguments;
    std::optional<std::string> key;
    std::string errors;
};

TEST(SftpMountdArguments, wrongArgumentsOrNoKeyExitWithTwo)
{
    const std::vector<std::string> seven{"h", "22", "u", "/s", "/t", "", ""};
    auto nine = seven;
    nine.insert(nine.end(), {"4", "extra"});
    auto eight = seven;
    eight.push_back("4");

    const BadStart cases[] = {
        {"no arguments", {}, "key", "Incorrect arguments\n"},
        {"seven arguments", seven, std::nullopt, "Incorrect arguments\n"},
        {"nine arguments", nine, "key", "Incorrect arguments\n"},
        {"no KEY", eight, std::nullopt, "KEY not set\n"},
        {"an empty KEY", eight, "", "KEY not set\n"},
    };
    for (const auto& c : cases)
    {
        kt::SftpMountdProcess mountd{c.arguments, c.key};
        EXPECT_EQ(mountd.wait_for_exit(60s), 2) << c.what;
        EXPECT_EQ(mountd.standard_error(), c.errors) << c.what;
        EXPECT_EQ(mountd.standard_output(), "") << c.what;
    }
}
} // namespace
