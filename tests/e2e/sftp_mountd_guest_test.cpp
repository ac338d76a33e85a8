// sftp_mountd serving a host folder into the booted test guest, as the daemon starts it: a file
// written on the host is read in the guest, one written in the guest lands on the host with the
// mapped owner, nothing outside the folder can be reached from the guest, SIGTERM ends it with 0,
// and a guest without sshfs makes it exit with 9. The guest's own commands get what they ask
// for and no more (rmdir takes folders only, rm takes any link), and the session goes on after
// a request of an unknown type and a read larger than one answer holds.
#include "support/direct_guest.h"
#include "support/file_text.h"
#include "support/sftp_mountd_process.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace
{
constexpr auto connect_deadline = 300s; // generous: TCG on a loaded machine
constexpr int host_user = 4242;
constexpr int host_group = 4343;
constexpr auto mount_point = "/home/orlena/mnt/shared";

struct stat lstat_of(const fs::path& path)
{
    struct stat info
    {
    };
    ::lstat(path.c_str(), &info);
    return info;
}

TEST(SftpMountdInGuest, servesAHostFolderIntoTheGuestAndNeedsSshfsThere)
{
    if (auto why = kt::missing_guest_boot_tools())
        GTEST_SKIP() << *why;
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the shared folder to another user needs root";

    kt::TempDir dir;
    const auto key = kt::make_ssh_key(dir.path(), "mount@localhost");
    const auto seed = kt::make_seed_iso(dir.path(), {.instance_id = "mount-one",
                                                     .hostname = "mount-one",
                                                     .authorized_keys = {key.public_line}});
    kt::DirectGuest guest{dir, seed, "52:54:00:6b:76:11"};
    guest.start();
    const auto seconds = guest.wait_for_boot_finished(key.private_key);
    std::printf("[ guest    ] QEMU start to SSH with boot-finished: %.1f s\n", seconds);
    const auto in_guest = [&](const std::string& command)
    { return guest.ssh(key.private_key, command, 120s); };

    const auto source = dir / "shared";
    fs::create_directories(source);
    kt::write_text(source / "hello.txt", "written on the host\n");
    kt::write_text(source / "keep.txt", "not a folder\n");
    kt::write_text(source / "big", std::string(3 << 20, 'b'));
    std::string counted;
    for (int i = 1; i <= 500000; ++i)
        counted += std::to_string(i) + "\n";
    kt::write_text(source / "counted.txt", counted);
    fs::create_symlink("/etc/shadow", source / "shadow");
    fs::create_symlink("nowhere", source / "dangling");
    for (const auto& path : {source, source / "hello.txt", source / "keep.txt", source / "big",
                             source / "counted.txt", source / "shadow", source / "dangling"})
        ASSERT_EQ(::lchown(path.c_str(), host_user, host_group), 0);

    // Between the server and sshfs, a probe that asks the server questions sshfs never asks, on
    // the mount's own session.
    ASSERT_EQ(
        guest.copy_to(key.private_key, KESTROVIA_SFTP_PROBE_SSHFS, "/tmp/sftp-probe").exit_code, 0);
    const auto probe =
        in_guest("sudo install -D -m 0755 /tmp/sftp-probe /usr/local/bin/sftp-probe && "
                 "sshfs=/tolv/kestrovia-sshfs/current/bin/sshfs && "
                 "sudo rm -f \"$sshfs\" && "
                 "printf '#!/bin/sh\\nexec /usr/local/bin/sftp-probe /usr/bin/sshfs \"$@\"\\n' | "
                 "sudo tee \"$sshfs\" >/dev/null && sudo chmod 0755 \"$sshfs\"");
    ASSERT_EQ(probe.exit_code, 0) << probe.output;

    const std::vector<std::string> arguments{guest.address,
                                             std::to_string(guest.port),
                                             kt::guest_default_user,
                                             source.string(),
                                             mount_point,
                                             std::to_string(host_user) + ":-1,",
                                             std::to_string(host_group) + ":-1,",
                                             "3"};
    const auto key_text = kt::read_text(key.private_key);
    {
        kt::SftpMountdProcess mountd{arguments, key_text};
        ASSERT_TRUE(mountd.wait_for_output("Connected", connect_deadline))
            << mountd.standard_error() << guest.log();

        EXPECT_EQ(in_guest(std::string{"findmnt -n -o FSTYPE "} + mount_point).output,
                  "fuse.sshfs\n");
        EXPECT_EQ(in_guest(std::string{"cat "} + mount_point + "/hello.txt").output,
                  "written on the host\n");

        // A file of some MiB, read through sshfs's reads in flight, arrives whole, to its short
        // end.
        const auto compared =
            in_guest(std::string{"seq 1 500000 | cmp - "} + mount_point + "/counted.txt");
        EXPECT_EQ(compared.exit_code, 0) << compared.output;

        // The guest user owns the mount point it did not have, and sees the host's files as its
        // own.
        const auto ids = in_guest("echo $(id -u):$(id -g)").output;
        EXPECT_EQ(
            in_guest(std::string{"stat -c %u:%g "} + mount_point + " " + mount_point + "/hello.txt")
                .output,
            ids + ids);

        const auto written =
            in_guest(std::string{"echo written in the guest > "} + mount_point +
                     "/from-guest.txt && chmod 4755 " + mount_point + "/from-guest.txt");
        EXPECT_EQ(written.exit_code, 0) << written.output;
        EXPECT_EQ(kt::read_text(source / "from-guest.txt"), "written in the guest\n");
        const auto on_host = lstat_of(source / "from-guest.txt");
        EXPECT_EQ(on_host.st_uid, uid_t{host_user});
        EXPECT_EQ(on_host.st_gid, gid_t{host_group});
        EXPECT_EQ(on_host.st_mode & 07777, 0755u) << "no set-id bit reaches the host";

        // Nothing outside the folder is reachable from the guest, by link or by climbing.
        const auto shadow = kt::read_text("/etc/shadow");
        const std::string folder{mount_point};
        for (const auto& command :
             {"cat " + folder + "/shadow", "echo x > " + folder + "/shadow",
              "ln -s /etc/shadow " + folder + "/planted",
              "ln -s ../../../../../../../../etc/shadow " + folder + "/climbing"})
            EXPECT_NE(in_guest(command).exit_code, 0) << command;
        EXPECT_EQ(kt::read_text("/etc/shadow"), shadow);
        EXPECT_FALSE(fs::exists(fs::symlink_status(source / "planted")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(source / "climbing")));

        // What the guest asks for, and nothing else.
        EXPECT_NE(in_guest("rmdir " + folder + "/keep.txt").exit_code, 0);
        EXPECT_EQ(kt::read_text(source / "keep.txt"), "not a folder\n");
        const auto removed = in_guest("rm " + folder + "/dangling");
        EXPECT_EQ(removed.exit_code, 0) << removed.output;
        EXPECT_FALSE(fs::exists(fs::symlink_status(source / "dangling")));

        // The probe's questions were answered on the mount's session, which went on: the same
        // sshfs still serves, and it was never started again (each start asks again).
        EXPECT_EQ(in_guest("head -c 4 " + folder + "/big").output, "bbbb");
        const auto answers = in_guest("cat /tmp/sftp-probe.log").output;
        EXPECT_THAT(answers, testing::MatchesRegex("unknown 101 8 Unsupported message\nread 103 "
                                                   "[1-9][0-9]*\n"))
            << "one answer with data to a read of 1 MiB, and nothing started again";

        mountd.terminate();
        EXPECT_EQ(mountd.wait_for_exit(60s), 0) << mountd.standard_error();
        EXPECT_THAT(mountd.standard_output(), HasSubstr("Received signal 15. Stopping\n"));
    }
    // sshfs in the guest loses its server and the mount goes.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (in_guest(std::string{"findmnt "} + mount_point).exit_code == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1s);
    EXPECT_NE(in_guest(std::string{"findmnt "} + mount_point).exit_code, 0);

    // Without sshfs, neither from the package nor on the search path.
    const auto hidden = in_guest(
        "sudo sh -c 'mv \"$(command -v tolv)\" /root/ && mv \"$(command -v sshfs)\" /root/'");
    ASSERT_EQ(hidden.exit_code, 0) << hidden.output;
    kt::SftpMountdProcess missing{arguments, key_text};
    EXPECT_EQ(missing.wait_for_exit(connect_deadline), 9) << missing.standard_error();
    EXPECT_EQ(missing.standard_error(), "SSHFS was not found on the host: " + guest.address + "\n");

    guest.qmp().execute("quit");
    guest.wait_for_exit(30s);
}
} // namespace
