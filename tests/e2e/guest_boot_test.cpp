// Boots the test guest directly under QEMU (TCG, q35, OVMF, user networking forwarded to a
// loopback address) with a seed disc made here, and checks what every later end-to-end test
// relies on: SSH with the seed's key, the first-boot marker, the default user's sudo, the
// package tool's sshfs, and that the ACPI power button ends QEMU.
#include "support/direct_guest.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using kt::DirectGuest;
using ::testing::HasSubstr;

namespace
{
constexpr auto powerdown_deadline = 120s;

class GuestBootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (auto why = kt::missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        key = kt::make_ssh_key(dir.path(), "kestrel@localhost");
    }

    // Starts the guest and waits for SSH with boot-finished; prints how long that took.
    void boot(DirectGuest& guest)
    {
        guest.start();
        const double seconds = guest.wait_for_boot_finished(key.private_key);
        std::printf("[ guest    ] QEMU start to SSH with boot-finished: %.1f s\n", seconds);
        std::fflush(stdout);
        RecordProperty("seconds_to_ssh", std::to_string(seconds));
    }

    kt::TempDir dir;
    kt::SshKey key;
};

TEST_F(GuestBootTest, daemonSeedGivesSshSudoAndSshfsThenThePowerButtonEndsQemu)
{
    const std::string mac = "52:54:00:6b:76:01";
    const auto seed = kt::make_seed_iso(dir.path(), {.instance_id = "guest-one",
                                                     .hostname = "guest-one",
                                                     .authorized_keys = {key.public_line},
                                                     .mac_address = mac});
    DirectGuest guest{dir, seed, mac};
    boot(guest);

    EXPECT_EQ(guest.ssh(key.private_key, "hostname").output, "guest-one\n");
    // The daemon's network-config asks for DHCP: QEMU's own DHCP server answers.
    EXPECT_THAT(
        guest.ssh(key.private_key, "ip -brief -family inet address show scope global").output,
        HasSubstr("10.0.2.15/24"));
    EXPECT_EQ(guest.ssh(key.private_key, "sudo -n id -u").output, "0\n");
    EXPECT_EQ(guest.ssh(key.private_key, "sudo tolv list kestrovia-sshfs").exit_code, 0);

    // The package tool's environment gives the sshfs that mounts use.
    const auto env = guest.ssh(key.private_key, "tolv run kestrovia-sshfs.env");
    ASSERT_EQ(env.exit_code, 0) << env.output;
    EXPECT_THAT(env.output, HasSubstr("TOLV=/tolv/kestrovia-sshfs/current\n"));
    const auto version =
        guest.ssh(key.private_key, "sudo /tolv/kestrovia-sshfs/current/bin/sshfs -V");
    EXPECT_THAT(version.output, HasSubstr("FUSE library version 3."));

    // scp speaks SFTP to the guest's sftp-server.
    const auto file = dir / "payload.txt";
    std::ofstream{file} << "through sftp\n";
    const auto copied = guest.copy_to(key.private_key, file, "/tmp/payload.txt");
    ASSERT_EQ(copied.exit_code, 0) << copied.output;
    EXPECT_EQ(guest.ssh(key.private_key, "cat /tmp/payload.txt").output, "through sftp\n");

    EXPECT_THAT(guest.qmp().execute("system_powerdown"), HasSubstr("\"return\""));
    const auto code = guest.wait_for_exit(powerdown_deadline);
    ASSERT_TRUE(code.has_value()) << "QEMU still runs after the power button\n" << guest.log();
    EXPECT_EQ(*code, 0);
    EXPECT_THAT(kt::read_text(dir / "serial.log"), HasSubstr("power button pressed"));
}

TEST_F(GuestBootTest, withoutNetworkConfigTheGuestTakesTheUserNetworkingAddressAndGrowsItsDisk)
{
    const auto seed = kt::make_seed_iso(dir.path(), {.instance_id = "guest-two",
                                                     .hostname = "guest-two",
                                                     .authorized_keys = {key.public_line}});
    DirectGuest guest{dir, seed, "52:54:00:6b:76:02", "3G"};
    boot(guest);

    EXPECT_EQ(guest.ssh(key.private_key, "hostname").output, "guest-two\n");
    EXPECT_THAT(
        guest.ssh(key.private_key, "ip -brief -family inet address show scope global").output,
        HasSubstr("10.0.2.15/24"));
    // The root file system fills the larger disk (3 GiB, less the EFI partition and metadata).
    const auto size = guest.ssh(key.private_key, "df -B1 --output=size / | tail -n1");
    ASSERT_EQ(size.exit_code, 0) << size.output;
    EXPECT_GT(std::stoll(size.output), 2'800'000'000LL) << guest.log();
    // A key that the seed does not hold is refused.
    fs::create_directories(dir / "stranger");
    const auto stranger = kt::make_ssh_key(dir / "stranger", "stranger");
    EXPECT_EQ(guest.ssh(stranger.private_key, "true").exit_code, 255);
    EXPECT_THAT(guest.qmp().execute("quit"), HasSubstr("\"return\""));
    EXPECT_TRUE(guest.wait_for_exit(30s).has_value());
}
} // namespace
