/*
 * Checks the platform layer's answers against the running Linux host and its effects against real
 * files, sockets and signals. Expected values are either fixed defaults or come straight from
 * system calls such as lstat, sysconf and sysinfo. Tests that change files work in a scratch
 * directory, and a rule running through them is that a call acts on the path itself and not on
 * what a link points to. Several give files to uid 1234 first, which needs the right to change
 * owners. Platform or Settings is replaced only where an answer depends on it.
 */
#include "mocks/mock_platform.h"
#include "mocks/mock_settings.h"
#include "support/recording_logger.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/wsa_init_wrapper.h>

#include <QSysInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/sftp.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace mpl = kestrovia::logging;
using kestrovia::platform::Platform;
using kestrovia::test::ScopedEnv;
using ScratchDir = kestrovia::test::TempDir;
using namespace testing;

namespace
{
const Platform& platform()
{
    return Platform::instance();
}

// The temporary stream is closed at the end of the statement, so the content is in the file when
// this returns.
void touch(const fs::path& path, const std::string& content = "x")
{
    std::ofstream{path} << content;
}

// Describes a link itself, which lets the tests compare a link and its target separately.
struct stat lstat_of(const fs::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Cuts off the file type: 0100644 becomes 0644.
mode_t mode_of(const fs::path& path)
{
    return lstat_of(path).st_mode & 07777;
}
} // namespace

TEST(PlatformHomes, followTheStorageOverride)
{
    {
        ScopedEnv storage{"KESTROVIA_STORAGE", "/nonexistent/storage"};
        // One variable moves both homes, and the path is returned although nothing exists there.
        EXPECT_EQ(platform().daemon_data_home(), "/nonexistent/storage");
        EXPECT_EQ(platform().daemon_config_home(), "/nonexistent/storage");
        EXPECT_EQ(platform().machine_data_directory(), fs::path{"/nonexistent/storage/data"});
    }
    // A variable that is set but empty counts as unset, so both cases fall back to the fixed
    // directory.
    for (const auto& unset : {std::optional<QByteArray>{}, std::optional<QByteArray>{""}})
    {
        ScopedEnv storage{"KESTROVIA_STORAGE", unset};
        EXPECT_EQ(platform().daemon_data_home(), "/var/lib/kestrovia");
        EXPECT_EQ(platform().daemon_config_home(), "/var/lib/kestrovia");
        EXPECT_EQ(platform().machine_data_directory(), fs::path{"/var/lib/kestrovia/data"});
    }
}

TEST(PlatformHomes, configHomeAsksTheInstalledPlatform)
{
    kestrovia::test::ReplacedSingleton<Platform, kestrovia::test::MockPlatform> mock;
    // Only the data home is given a value, yet the config home returns it: the config home is
    // derived from the data home of whichever instance is installed.
    EXPECT_CALL(*mock, daemon_data_home).WillRepeatedly(Return(QString{"/replaced"}));
    EXPECT_EQ(Platform::instance().daemon_config_home(), "/replaced");
}

TEST(PlatformAnswers, backendsAndDefaults)
{
    // Names are compared exactly, without folding case or trimming: "HCS" and "hcs " are refused.
    for (const auto& [driver, supported] :
         std::vector<std::pair<QString, bool>>{{"hcs", true},
                                               {"hyperv", true},
                                               {"virtualbox", true},
                                               {"HCS", false},
                                               {"qemu", false},
                                               {"", false},
                                               {"hcs ", false}})
        EXPECT_EQ(platform().is_backend_supported(driver), supported) << driver.toStdString();

    EXPECT_EQ(platform().default_driver(), "hcs");
    EXPECT_EQ(platform().default_privileged_mounts(), "false");
    EXPECT_EQ(platform().bridge_nomenclature(), "switch");
    EXPECT_EQ(platform().zone_subnet_range("/any/data/dir").as_string(), "10.97.0.0/16");
    EXPECT_EQ(kestrovia::platform::default_server_address(), "localhost:25051");
    EXPECT_EQ(kestrovia::platform::host_version(),
              (QSysInfo::productType() + "-" + QSysInfo::productVersion()).toStdString());
}

TEST(PlatformAnswers, hostFigures)
{
    EXPECT_EQ(platform().host_cpu_count(),
              static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    struct sysinfo info
    {
    };
    ASSERT_EQ(sysinfo(&info), 0);
    // totalram counts units of mem_unit bytes. Widening first keeps the product from overflowing
    // where unsigned long has 32 bits: 1048576 units of 4096 bytes are already 4 GiB.
    EXPECT_EQ(platform().host_memory_bytes(), std::uint64_t{info.totalram} * info.mem_unit);
}

TEST(PlatformAnswers, userNameHasNoTrailingNul)
{
    const auto name = platform().get_username();
    EXPECT_EQ(name.toStdString(), std::string{getpwuid(geteuid())->pw_name});
    // A NUL is an ordinary character in a QString, so a name copied together with its terminator
    // would look right when printed but compare unequal.
    EXPECT_FALSE(name.contains(QChar{'\0'}));
}

TEST(PlatformAnswers, narrowsUtf16)
{
    EXPECT_EQ(kestrovia::platform::to_narrow(u""), "");
    // The narrow form is UTF-8, in which "ü" and "ß" take two bytes each.
    EXPECT_EQ(kestrovia::platform::to_narrow(u"vEthernet (grüß)"), "vEthernet (grüß)");
}

TEST(PlatformPermissions, modesAreAppliedToThePathItself)
{
    ScratchDir dir;
    const auto file = dir / "file";
    touch(file);
    // Only the nine permission bits are applied, so 07755 ends as 0755. Mode 0 does not block the
    // next round, because chmod needs ownership and not read access.
    for (const auto mode : {0600, 0400, 0744, 0, 0711, 07755})
    {
        EXPECT_TRUE(platform().set_permissions(file, static_cast<fs::perms>(mode), false));
        EXPECT_EQ(mode_of(file), static_cast<mode_t>(mode & 0777)) << std::oct << mode;
    }
    EXPECT_FALSE(platform().set_permissions(dir / "missing", fs::perms::owner_all));
}

TEST(PlatformPermissions, neverFollowASymbolicLink)
{
    ScratchDir dir;
    const auto outside = dir / "outside";
    touch(outside);
    // Set explicitly because the mode of a new file depends on the umask, and 0644 is compared
    // below.
    fs::permissions(outside, static_cast<fs::perms>(0644));
    ASSERT_EQ(chown(outside.c_str(), 1234, 1234), 0);
    const auto link = dir / "link";
    fs::create_symlink(outside, link);

    // For a link the call reports success while the target keeps its mode.
    EXPECT_TRUE(platform().set_permissions(link, fs::perms::owner_all, false));
    EXPECT_EQ(mode_of(outside), 0644u);

    // The test created the link and so already owns it; it is given away first, or the owner check
    // would hold without take_ownership doing anything.
    ASSERT_EQ(lchown(link.c_str(), 1234, 1234), 0);
    EXPECT_TRUE(platform().take_ownership(link));
    EXPECT_EQ(lstat_of(link).st_uid, geteuid());
    EXPECT_EQ(lstat_of(link).st_gid, getegid());
    EXPECT_EQ(lstat_of(outside).st_uid, 1234u);
    EXPECT_EQ(lstat_of(outside).st_gid, 1234u);
}

TEST(PlatformPermissions, takeOwnershipGivesTheFileToTheDaemonsAccount)
{
    ScratchDir dir;
    const auto file = dir / "file";
    touch(file);
    // User and group are both changed, since take_ownership has to restore the two of them.
    ASSERT_EQ(chown(file.c_str(), 1234, 4321), 0);
    EXPECT_TRUE(platform().take_ownership(file));
    EXPECT_EQ(lstat_of(file).st_uid, geteuid());
    EXPECT_EQ(lstat_of(file).st_gid, getegid());
    EXPECT_FALSE(platform().take_ownership(dir / "missing"));
}

TEST(PlatformFiles, utimeSetsTheTimesOfThePathItself)
{
    ScratchDir dir;
    const auto file = dir / "file";
    touch(file);
    EXPECT_EQ(platform().utime(file.c_str(), 0, 0), 0);
    EXPECT_EQ(lstat_of(file).st_atime, 0);
    EXPECT_EQ(lstat_of(file).st_mtime, 0);

    const auto link = dir / "link";
    fs::create_symlink(file, link);
    // Two different values show that the access time comes before the modification time. The file
    // behind the link keeps its 0 from above.
    EXPECT_EQ(platform().utime(link.c_str(), 1000, 2000), 0);
    EXPECT_EQ(lstat_of(link).st_atime, 1000);
    EXPECT_EQ(lstat_of(link).st_mtime, 2000);
    EXPECT_EQ(lstat_of(file).st_mtime, 0);

    // The failure is returned as the error code itself and not as -1 with errno set.
    EXPECT_EQ(platform().utime((dir / "missing").c_str(), 5, 5), ENOENT);
    EXPECT_EQ(ENOENT, 2); // the code callers compare with the one of Windows
    // A call for a missing path must not create the file, as the touch command would.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PlatformFiles, linksAndChownOfThePathItself)
{
    ScratchDir dir;
    const auto file = dir / "file";
    touch(file);

    EXPECT_TRUE(platform().link(file.c_str(), (dir / "hard").c_str()));
    // The second name raises the link count from 1 to 2; it is the same file and not a copy.
    EXPECT_EQ(lstat_of(file).st_nlink, 2u);
    // An existing name is not replaced: the call fails. The same holds for symlink further down.
    EXPECT_FALSE(platform().link(file.c_str(), (dir / "hard").c_str()));

    EXPECT_TRUE(platform().symlink("file", (dir / "soft").c_str(), false));
    // The target text is stored as given and need not exist: there is no "sub" here, and the
    // directory flag does not change what is stored.
    EXPECT_TRUE(platform().symlink("sub", (dir / "soft-dir").c_str(), true));
    EXPECT_EQ(fs::read_symlink(dir / "soft"), "file");
    EXPECT_EQ(fs::read_symlink(dir / "soft-dir"), "sub");
    EXPECT_FALSE(platform().symlink("file", (dir / "soft").c_str(), false));

    // A link is re-owned itself; its target keeps its owner.
    EXPECT_EQ(platform().chown((dir / "soft").c_str(), 1234, 4321), 0);
    EXPECT_EQ(lstat_of(dir / "soft").st_uid, 1234u);
    EXPECT_EQ(lstat_of(dir / "soft").st_gid, 4321u);
    EXPECT_EQ(lstat_of(file).st_uid, ::geteuid());

    // -1 leaves that identifier alone.
    EXPECT_EQ(platform().chown(file.c_str(), 1234, static_cast<unsigned>(-1)), 0);
    EXPECT_EQ(lstat_of(file).st_uid, 1234u);
    EXPECT_EQ(lstat_of(file).st_gid, ::getegid());

    // Unlike utime, this reports the failure as -1 and not as an error code.
    EXPECT_EQ(platform().chown((dir / "missing").c_str(), 1, 1), -1);
}

TEST(PlatformFiles, symlinkAttributesDescribeTheLinkItself)
{
    ScratchDir dir;
    // The content is longer than the name "target-file", so the size check below can tell the
    // link's 11 bytes from the size of the file behind it.
    touch(dir / "target-file", "a much longer content than the link's target name");
    const auto link = dir / "link";
    fs::create_symlink("target-file", link);
    // Set on the link before its attributes are read; the different numbers would reveal swapped
    // times.
    ASSERT_EQ(platform().utime(link.c_str(), 111, 222), 0);

    sftp_attributes_struct attributes{};
    char name[] = "link";
    attributes.name = name;
    // Not a valid address, so the function has to overwrite the pointer without reading or freeing
    // it. The name, in contrast, must keep pointing to the caller's buffer.
    attributes.owner = reinterpret_cast<char*>(1); // stale data, overwritten
    EXPECT_EQ(kestrovia::platform::fill_symlink_attributes(link.c_str(), &attributes), 0);
    EXPECT_EQ(attributes.name, name);
    EXPECT_EQ(attributes.owner, nullptr);
    EXPECT_EQ(attributes.flags, 15u);
    EXPECT_EQ(attributes.permissions, 0xA1FFu);
    EXPECT_EQ(attributes.size, std::string{"target-file"}.size());
    EXPECT_EQ(attributes.atime, 111u);
    EXPECT_EQ(attributes.mtime, 222u);
    EXPECT_EQ(attributes.uid, geteuid());

    sftp_attributes_struct untouched{};
    untouched.flags = 99;
    // A missing path also returns 0, so the return value does not reveal it; the marker 99 shows
    // that the struct was left alone.
    EXPECT_EQ(kestrovia::platform::fill_symlink_attributes((dir / "missing").c_str(), &untouched),
              0);
    EXPECT_EQ(untouched.flags, 99u);
}

TEST(PlatformSockets, shutdownIgnoresAnUnconnectedSocketOnly)
{
    const int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    // shutdown fails with ENOTCONN on such a socket, and that one error is swallowed.
    EXPECT_NO_THROW(platform().shutdown_socket(unconnected));
    close(unconnected);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    platform().shutdown_socket(pair[0]);
    char byte;
    // A read of 0 bytes means end of stream. Without the shutdown it would block, as the other end
    // is still open.
    EXPECT_EQ(read(pair[1], &byte, 1), 0); // the peer sees the end
    close(pair[0]);
    close(pair[1]);

    ScratchDir dir;
    touch(dir / "file");
    // A valid descriptor of the wrong kind: its ENOTSOCK must come out as a system_error carrying
    // that code.
    const int not_a_socket = open((dir / "file").c_str(), O_RDONLY);
    try
    {
        platform().shutdown_socket(not_a_socket);
        ADD_FAILURE() << "no error for a file descriptor that is not a socket";
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ(e.code().value(), ENOTSOCK);
        EXPECT_THAT(e.what(), StartsWith("Failed to shutdown socket"));
    }
    close(not_a_socket);
}

TEST(PlatformSockets, serverSocketRestrictionsSetTheUnixSocketMode)
{
    ScratchDir dir;
    const auto path = dir / "kestroviad.socket";
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the buffer is copied into the zeroed struct, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, so it has to come before the calls that change the file's
    // mode.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The path is what follows "unix:". With restriction, owner and group may connect (0660);
    // without it, everyone may (0666).
    platform().set_server_socket_restrictions("unix:" + path.string(), true);
    EXPECT_EQ(mode_of(path), 0660u);
    platform().set_server_socket_restrictions("unix:" + path.string(), false);
    EXPECT_EQ(mode_of(path), 0666u);
    close(server);

    // A host and port have no file whose mode could be set, so the call returns without an error.
    // A missing socket file, in contrast, throws.
    EXPECT_NO_THROW(platform().set_server_socket_restrictions("localhost:25051", true));
    EXPECT_THROW(platform().set_server_socket_restrictions("unix:" + (dir / "none").string(), true),
                 std::system_error);
}

TEST(QuitWatchdog, endsOnInterruptOrTerminationAndWhenTheConditionFails)
{
    // Has to exist before any signal is sent: by default SIGINT and SIGTERM would end the test
    // process.
    auto watchdog = kestrovia::platform::make_quit_watchdog(std::chrono::milliseconds{50});

    EXPECT_EQ(watchdog([] { return false; }), std::nullopt);

    int checks = 0;
    // The condition holds for checks 1 and 2 and fails at 3, which ends the wait without a signal
    // after exactly three calls.
    EXPECT_EQ(watchdog([&] { return ++checks < 3; }), std::nullopt);
    EXPECT_EQ(checks, 3);

    for (const auto signal : {SIGINT, SIGTERM})
    {
        int polls = 0;
        const auto result = watchdog(
            [&]
            {
                // Sent from within the condition, so the wait has certainly begun. The condition
                // stays true, which leaves the signal as the only way out.
                if (++polls == 2)
                    kill(getpid(), signal);
                return true;
            });
        EXPECT_EQ(result, signal);
    }

    // A signal that came before the wait began is forgotten.
    kill(getpid(), SIGTERM);
    // If the earlier SIGTERM were still pending, the result would be that signal; instead the wait
    // runs until the fourth poll fails the condition.
    int polls = 0;
    EXPECT_EQ(watchdog([&] { return ++polls < 4; }), std::nullopt);
}

TEST(WSAInitWrapper, startsWithStatusZeroAndOneDebugLine)
{
    // Must be in place before the wrapper is built, because the constructor writes the line.
    kestrovia::test::LoggerCapture logs;
    const kestrovia::WSAInitWrapper wsa;
    EXPECT_EQ(wsa.status(), 0);
    const auto records = logs->snapshot();
    // An assertion that stops the test, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, mpl::Level::debug);
    EXPECT_EQ(records[0].category, "wsa-init-wrapper");
    EXPECT_EQ(records[0].message, " initialized WSA, status `0`");
}

TEST(PlatformProcesses, mountServerProcessIsBuiltFromTheConfig)
{
    kestrovia::SSHFSServerConfig config;
    config.host = "127.0.0.1";
    config.port = 22;
    config.source_path = "/src";
    config.target_path = "/dst";
    const auto process = kestrovia::platform::make_mount_server_process(config);
    EXPECT_THAT(process->program().toStdString(), EndsWith("/sftp_mountd"));
    EXPECT_EQ(process->arguments().size(), 8);
    // Making the process only fills in its program and arguments; starting it is left to the
    // caller.
    EXPECT_FALSE(process->running());
}

TEST(PlatformAnswers, zonesAreSupportedUnlessALegacyDriverIsSet)
{
    kestrovia::test::ReplacedSingleton<kestrovia::Settings, kestrovia::test::MockSettings> settings;
    // Only the two legacy names rule zones out. "qemu" passes here although is_backend_supported
    // refuses it.
    for (const auto& [driver, supported] : std::vector<std::pair<QString, bool>>{
             {"hcs", true}, {"qemu", true}, {"hyperv", false}, {"virtualbox", false}})
    {
        // The setting is read once for every call and not remembered, so each driver in the loop
        // takes effect.
        EXPECT_CALL(*settings, get(QString{"local.driver"})).WillOnce(Return(driver));
        EXPECT_EQ(kestrovia::platform::zones_supported(), supported) << driver.toStdString();
    }
}

TEST(PlatformAnswers, hostNetworksComeFromTheHost)
{
    // The loopback is no hardware interface; whatever else the host has is listed with its type.
    const auto interfaces = platform().get_network_interfaces_info();
    EXPECT_EQ(interfaces.count("lo"), 0u);
    // The loopback network still counts as used, although the interface list leaves "lo" out.
    EXPECT_TRUE(platform().subnet_used_locally(kestrovia::Subnet{"127.0.0.0/8"}));
}
