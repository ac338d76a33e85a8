// Native mounts' share server for real: the daemon's private smbd on 127.0.0.1 and a free port,
// reached with smbclient as an instance's cifs client would reach it. The instance itself is
// scripted (this machine's kernel has no cifs), so what is real here is the share, its account
// and password, and the server's life from the first share to the last.
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mount_handlers/smb_scripted_instance.h"
#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "support/network_namespace.h"
#include "support/replaced_singleton.h"
#include "support/share_server.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/permission_utils.h>
#include <kestrovia/smb_manager.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/utils/process_group.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
namespace mpl = kestrovia::logging;
using namespace kestrovia;
using namespace std::chrono_literals;
using kestrovia::test::eventually;
using testing::HasSubstr;
using testing::NiceMock;
using testing::Not;
using testing::Return;

namespace
{
bool accepts_connections(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

mode_t mode_of(const fs::path& path)
{
    struct stat status
    {
    };
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

struct ClientResult
{
    int exit_code;
    std::string output;
};

class SmbShareTest : public testing::Test
{
protected:
    SmbShareTest()
    {
        fs::create_directories(shared);
        fs::create_directories(dir / "client");
        kt::write_text(dir / "client.conf",
                       "[global]\n    client min protocol = SMB2\n    lock directory = " +
                           (dir / "client").string() +
                           "\n    state directory = " + (dir / "client").string() +
                           "\n    cache directory = " + (dir / "client").string() +
                           "\n    private dir = " + (dir / "client").string() + "\n");
        kt::write_text(dir / "upload.txt", "written through the share\n");
    }

    // A server that a failed test left running ends with it, and lets go of the folders it held;
    // its manager goes first, as it would bring the server back.
    ~SmbShareTest() override
    {
        daemons_manager.reset();
        kt::end_share_server(server_root);
    }

    ClientResult smbclient(const std::string& share, const std::string& credentials,
                           const std::string& commands, const std::string& host = "127.0.0.1",
                           std::optional<int> at_port = std::nullopt)
    {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.setWorkingDirectory(QString::fromStdString(dir.path().string()));
        client.start("smbclient",
                     {"-s", QString::fromStdString((dir / "client.conf").string()),
                      QString::fromStdString("//" + host + "/" + share), "-p",
                      QString::number(at_port.value_or(port)), "-U",
                      QString::fromStdString(credentials), "-c", QString::fromStdString(commands)});
        if (!client.waitForFinished(120000))
        {
            client.kill();
            client.waitForFinished();
            return {-1, "smbclient did not finish"};
        }
        return {client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1,
                client.readAll().toStdString()};
    }

    kt::TempDir dir;
    const fs::path shared{dir / "shared"};
    const fs::path server_root{dir / "smb"};
    const int port{kt::free_loopback_port()};
    const SmbServerConfig server_config{server_root, "127.0.0.1", port, "127.0.0.1"};
    // The manager of the daemon that runs throughout the test.
    std::optional<SmbManager> daemons_manager{std::in_place, server_config};
    const SmbManager& manager{*daemons_manager};
    const std::string share{"cf3d96bb-6870-3b41-86b7-fad6af075182-549f17fe-133c-3476-aafe-"
                            "a8f8658f186d"};
};

std::string error_of(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

TEST_F(SmbShareTest, aShareServesItsFolderToItsAccountWithItsPasswordOnly)
{
    EXPECT_FALSE(manager.share_exists(share));
    manager.ensure_account_password("root", "Correct horse=battery");
    manager.create_share(share, shared.string(), "root");
    EXPECT_TRUE(manager.share_exists(share));
    EXPECT_EQ(mode_of(server_root), 0700u);
    EXPECT_EQ(mode_of(server_root / "private"), 0700u);

    const auto written =
        smbclient(share, "root%Correct horse=battery", "put upload.txt from-guest.txt");
    EXPECT_EQ(written.exit_code, 0) << written.output;
    EXPECT_EQ(kt::read_text(shared / "from-guest.txt"), "written through the share\n");

    const auto refused = smbclient(share, "root%wrong", "ls");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.output, HasSubstr("NT_STATUS_LOGON_FAILURE"));
    EXPECT_FALSE(fs::exists(shared / "refused.txt"));

    // A share of that name stays as it is, even when asked for another folder.
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    manager.create_share(share, elsewhere.string(), "root");
    EXPECT_TRUE(manager.share_serves(share, shared.string()));
    EXPECT_FALSE(manager.share_serves(share, elsewhere.string()));
    EXPECT_EQ(smbclient(share, "root%Correct horse=battery", "put upload.txt again.txt").exit_code,
              0);
    EXPECT_TRUE(fs::exists(shared / "again.txt"));
    EXPECT_FALSE(fs::exists(elsewhere / "again.txt"));

    // The last share takes the server with it, and lets go of its folder.
    manager.remove_share(share);
    EXPECT_FALSE(manager.share_exists(share));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root)));
    EXPECT_EQ(kt::read_text(shared / "from-guest.txt"), "written through the share\n");
    manager.remove_share(share); // nothing left to remove is no failure
}

// A daemon that starts makes everything below its storage owner-only, the server's own folders
// too; the server that a later share starts (its predecessor gone with a crash, say) still
// starts and serves.
TEST_F(SmbShareTest, theServerStartsAgainOverFoldersMadeOwnerOnly)
{
    {
        const SmbManager crashed{server_config};
        crashed.ensure_account_password("root", "Correct horse=battery");
        crashed.create_share(share, shared.string(), "root");
    }
    ASSERT_TRUE(fs::is_directory(server_root / "lock" / "msg.lock"));
    const auto pid = std::atoi(kt::read_text(server_root / "run" / "smbd.pid").c_str());
    ASSERT_GT(pid, 1);
    utils::signal_process_group(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !accepts_connections(port); }));
    for (const auto& entry : fs::recursive_directory_iterator{server_root})
        if (entry.is_directory() && !entry.is_symlink())
            fs::permissions(entry.path(), fs::perms::owner_all);

    const auto second = dir / "second";
    fs::create_directories(second);
    EXPECT_EQ(error_of([&] { manager.create_share("second-share", second.string(), "root"); }), "");
    EXPECT_EQ(smbclient(share, "root%Correct horse=battery", "put upload.txt again.txt").exit_code,
              0);
    EXPECT_TRUE(fs::exists(shared / "again.txt"));
    manager.remove_share("second-share");
    manager.remove_share(share);
}

TEST_F(SmbShareTest, aFolderTheAccountCannotFullyControlIsRefused)
{
    struct Case
    {
        std::string directory;
        std::string account;
        std::string error;
    };
    const auto owned_without_search = dir / "nobody's";
    fs::create_directories(owned_without_search);
    const auto* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(owned_without_search.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(owned_without_search.c_str(), 0600), 0);
    const std::vector<Case> cases{
        // The folder is root's: another account may read it but does not own it.
        {shared.string(), "nobody", "cannot access \"" + shared.string() + "\""},
        // Owned, but without every owner right.
        {owned_without_search.string(), "nobody",
         "cannot access \"" + owned_without_search.string() + "\""},
        {shared.string(), "no-such-account-here", "LookupAccountName failed"},
        {(dir / "missing").string(), "root", "Failed to get security info"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.error);
        EXPECT_EQ(error_of([&] { manager.create_share(share, test.directory, test.account); }),
                  test.error);
        EXPECT_FALSE(manager.share_exists(share));
    }
    EXPECT_FALSE(accepts_connections(port)) << "no share, no server";
}

// The configuration language has no quoting: were a folder's path written into it, a line break
// would add lines, "%" would expand, a blank at either end would go and a backslash at the end
// would join the next line. Every folder is shared as it is, and no path of one reaches the
// server's configuration.
TEST_F(SmbShareTest, aFolderOfAnyNameIsSharedAsItIsAndItsPathReachesNoConfiguration)
{
    manager.ensure_account_password("root", "pw");
    const auto odd = dir / "odd";
    const std::vector<std::string> names{
        "100%U",       "%S on %m",           "two\nlines", "[global]",           "a;b",
        "#hash",       "key = val",          " leading",   "trailing ",          "ends in\\",
        "back\\slash", "\xff\xfe not UTF-8", "\"quoted\"", std::string(255, 'x')};
    for (std::size_t index = 0; index < names.size(); ++index)
    {
        SCOPED_TRACE(index);
        const auto folder = odd / names[index];
        fs::create_directories(folder);
        const auto name = "odd-" + std::to_string(index);
        ASSERT_EQ(error_of([&] { manager.create_share(name, folder.string(), "root"); }), "");
        const auto written = smbclient(name, "root%pw", "put upload.txt through.txt");
        EXPECT_EQ(written.exit_code, 0) << written.output;
        EXPECT_EQ(kt::read_text(folder / "through.txt"), "written through the share\n");
    }
    for (const auto* file : {"smb.conf", "shares.conf"})
        EXPECT_THAT(kt::read_text(server_root / file), Not(HasSubstr(odd.string())));
    for (std::size_t index = 0; index < names.size(); ++index)
        manager.remove_share("odd-" + std::to_string(index));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
}

// A share serves the folder it was made for and nothing outside it: links in it that lead out
// are not followed, and the folder swapped for a link to another one afterwards (by whoever may
// write its parent) does not take the share along.
TEST_F(SmbShareTest, aShareServesTheFolderItWasMadeForAndNothingOutsideIt)
{
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    kt::write_text(outside / "secret.txt", "not for the guest\n");
    kt::write_text(shared / "inside.txt", "for the guest\n");
    fs::create_directory_symlink(outside, shared / "out");
    fs::create_symlink(outside / "secret.txt", shared / "secret.txt");
    fs::create_symlink("inside.txt", shared / "near.txt");
    manager.ensure_account_password("root", "pw");
    manager.create_share(share, shared.string(), "root");

    const auto fetch = [&](const std::string& file)
    {
        fs::remove(dir / "fetched.txt");
        smbclient(share, "root%pw", "get " + file + " fetched.txt");
        return kt::read_text(dir / "fetched.txt");
    };
    EXPECT_EQ(fetch("near.txt"), "for the guest\n");
    EXPECT_EQ(fetch("out\\secret.txt"), "");
    EXPECT_EQ(fetch("secret.txt"), "");

    fs::rename(shared, dir / "moved");
    fs::create_directory_symlink(outside, shared);
    EXPECT_EQ(fetch("secret.txt"), "");
    EXPECT_EQ(fetch("inside.txt"), "for the guest\n");
    manager.remove_share(share);
}

// A folder removed while shared and made again at its path, a checkout made afresh say, is what
// the share serves from then on, without the share asked for again, also when it was made while
// no daemon watched; a link put in its place is never followed, and a folder moved away (where
// open files may still write) is served until it is removed. Every folder that the share held
// goes with the share.
TEST_F(SmbShareTest, aFolderRemovedAndMadeAgainAtItsPathIsServedInItsPlace)
{
    const auto served = [&](const std::string& file)
    {
        const auto written = smbclient(share, "root%pw", "put upload.txt " + file);
        return written.exit_code == 0 && fs::exists(shared / file);
    };
    manager.ensure_account_password("root", "pw");
    manager.create_share(share, shared.string(), "root");

    fs::remove_all(shared);
    fs::create_directories(shared);
    EXPECT_TRUE(eventually([&] { return manager.share_serves(share, shared.string()); }));
    EXPECT_TRUE(served("made-again.txt"));

    const auto moved_away = dir / "moved-away";
    fs::rename(shared, moved_away);
    fs::create_directories(shared);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(manager.share_serves(share, moved_away.string()));
    fs::remove_all(moved_away);
    fs::create_directories(dir / "fresh");
    fs::remove(shared);
    fs::rename(dir / "fresh", shared);
    EXPECT_TRUE(eventually([&] { return manager.share_serves(share, shared.string()); }));
    EXPECT_TRUE(served("into-fresh.txt"));

    const auto outside = dir / "outside";
    fs::create_directories(outside);
    fs::remove_all(shared);
    fs::create_directory_symlink(outside, shared);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(manager.share_serves(share, outside.string()));
    smbclient(share, "root%pw", "put upload.txt through-link.txt");
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(shared);

    // Made while no daemon ran: the next daemon's start serves it.
    daemons_manager.reset();
    fs::create_directories(shared);
    SmbManager next{server_config};
    next.remove_shares_except({share});
    EXPECT_TRUE(next.share_serves(share, shared.string()));
    EXPECT_TRUE(served("after-restart.txt"));
    next.remove_share(share);
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root)));
}

// A link planted where the server's own folders go is refused before anything is made or changed
// where it leads, and no server starts over it.
TEST_F(SmbShareTest, aLinkPlantedWhereTheServersFoldersGoIsRefusedAndChangesNothing)
{
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms{0755});
    for (const auto& planted : {server_root, server_root / "private", server_root / "run",
                                held_folders_place(server_root)})
    {
        SCOPED_TRACE(planted);
        fs::create_directories(planted.parent_path());
        fs::create_directory_symlink(elsewhere, planted);
        EXPECT_THAT(error_of(
                        [&]
                        {
                            manager.ensure_account_password("root", "pw");
                            manager.create_share(share, shared.string(), "root");
                        }),
                    HasSubstr("unable to create directory '" + planted.string() + "'"));
        EXPECT_EQ(mode_of(elsewhere), 0755u);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(manager.share_exists(share));
        fs::remove(planted);
    }
    EXPECT_FALSE(accepts_connections(port));
}

// The daemon, started again while shares are active (its predecessor killed, say), makes its
// storage owner-only, the server's folders among it; no shared folder is part of that.
TEST_F(SmbShareTest, theDaemonsRestrictionOfItsStorageReachesNoSharedFolder)
{
    kt::write_text(shared / "users.txt", "the user's\n");
    fs::permissions(shared, fs::perms{0755});
    fs::permissions(shared / "users.txt", fs::perms{0644});
    manager.ensure_account_password("root", "pw");
    manager.create_share(share, shared.string(), "root");
    PermissionUtils::instance().restrict_permissions(server_root);
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "users.txt"), 0644u);
    const auto read = smbclient(share, "root%pw", "get users.txt fetched.txt");
    EXPECT_EQ(read.exit_code, 0) << read.output;
    manager.remove_share(share);
}

TEST_F(SmbShareTest, twoSharesOfOneFolderEndApart)
{
    const std::string other{"0e3f0f1e-9a41-3c1b-8d62-4a9a5d1d2b11-549f17fe-133c-3476-aafe-"
                            "a8f8658f186d"};
    manager.ensure_account_password("root", "pw");
    manager.create_share(share, shared.string(), "root");
    manager.create_share(other, shared.string(), "root");
    manager.remove_share(share);
    EXPECT_FALSE(manager.share_exists(share));
    EXPECT_NE(smbclient(share, "root%pw", "ls").exit_code, 0);
    const auto written = smbclient(other, "root%pw", "put upload.txt still-shared.txt");
    EXPECT_EQ(written.exit_code, 0) << written.output;
    EXPECT_EQ(kt::read_text(shared / "still-shared.txt"), "written through the share\n");
    manager.remove_share(other);
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
}

// The server is the daemon's own child to keep: one that ends while it shares (killed, its whole
// group or its leader alone) is started again at once, with a warning, on its port, and serves
// its shares without anything asked of the manager. The end that the last share's removal makes
// brings nothing back.
TEST_F(SmbShareTest, aServerThatEndsWhileSharingComesBackByItselfOnItsPort)
{
    const auto logger = std::make_shared<kt::CapturingLogger>();
    mpl::set_logger(logger);
    manager.ensure_account_password("root", "pw");
    manager.create_share(share, shared.string(), "root");
    for (const bool whole_group : {true, false})
    {
        SCOPED_TRACE(whole_group ? "its group killed" : "its leader killed");
        const auto before = kt::share_server_pid(server_root);
        ASSERT_TRUE(before);
        if (whole_group)
            utils::signal_process_group(*before, SIGKILL);
        else
            ASSERT_EQ(::kill(*before, SIGKILL), 0);
        EXPECT_TRUE(eventually(
            [&]
            {
                const auto now = kt::share_server_pid(server_root);
                return now && *now != *before && accepts_connections(port);
            },
            60s, 100ms));
        const auto written = smbclient(share, "root%pw", "put upload.txt after-end.txt");
        EXPECT_EQ(written.exit_code, 0) << written.output;
        EXPECT_EQ(kt::read_text(shared / "after-end.txt"), "written through the share\n");
        fs::remove(shared / "after-end.txt");
    }
    EXPECT_TRUE(logger->contains(mpl::Level::warning, "smb-mount-handler",
                                 "ended while serving native mounts; starting it again"));

    manager.remove_share(share);
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(kt::share_server_pid(server_root));
    EXPECT_FALSE(accepts_connections(port));
    mpl::set_logger(nullptr);
}

// A restart of the host ends the daemon and the server and lets go of the folders it held while
// its configuration stays: such a share is none, is never served as the empty place its folder
// left, and is made again when asked for.
TEST_F(SmbShareTest, aSharesFolderNoLongerHeldIsNeverServedAndIsMadeAgain)
{
    {
        const SmbManager before_restart{server_config};
        before_restart.ensure_account_password("root", "pw");
        before_restart.create_share(share, shared.string(), "root");
    }
    const auto held = held_folders_place(server_root) / share;
    utils::signal_process_group(*kt::share_server_pid(server_root), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !accepts_connections(port); }));
    ASSERT_EQ(::umount2(held.c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(manager.share_exists(share));

    const auto second = dir / "second";
    fs::create_directories(second);
    manager.create_share("second-share", second.string(), "root");
    EXPECT_NE(smbclient(share, "root%pw", "put upload.txt nowhere.txt").exit_code, 0);
    EXPECT_FALSE(fs::exists(held / "nowhere.txt"));

    manager.create_share(share, shared.string(), "root");
    const auto written = smbclient(share, "root%pw", "put upload.txt again.txt");
    EXPECT_EQ(written.exit_code, 0) << written.output;
    EXPECT_TRUE(fs::exists(shared / "again.txt"));
    manager.remove_share("second-share");
    manager.remove_share(share);
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
}

// The whole native mount over the real server: the password given once is stored, makes the
// share's password and reaches the guest; the stop removes the share.
TEST_F(SmbShareTest, aNativeMountSharesWithTheStoredPasswordAndStopsSharing)
{
    kt::ReplacedSingleton<platform::Platform, kt::MockPlatform> platform;
    ON_CALL(*platform, get_username).WillByDefault(Return("root"));
    ON_CALL(*platform, daemon_data_home)
        .WillByDefault(Return(QString::fromStdString((dir / "storage").string())));
    kt::ReplacedSingleton<SFTPUtils, kt::RecordingSFTPUtils> sftp;
    NiceMock<kt::MockVirtualMachine> vm{"vm1"};
    kt::ScriptedInstance guest{vm};
    NiceMock<kt::MockSSHKeyProvider> key_provider;
    const auto instance_dir = dir / "instances" / "vm1";
    fs::create_directories(instance_dir);

    const auto make_handler = [&]
    {
        return std::make_unique<SmbMountHandler>(
            &vm, &key_provider, "/home/orlena/data",
            VMMount{shared.string(), {}, {}, VMMount::MountType::Native}, instance_dir.string(),
            manager);
    };
    {
        auto first = make_handler();
        kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
        MountRequest answer;
        answer.set_password("s3cret pw");
        stream.queue_request(answer);
        first->start(&stream, 300000ms);
        ASSERT_EQ(stream.replies().size(), 1u);
        first->stop(false);
        EXPECT_FALSE(manager.share_exists(first->get_share_name()));
        EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    }

    // A later mount of the instance needs no client: the stored password serves.
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);
    ASSERT_TRUE(manager.share_exists(handler->get_share_name()));
    const auto uploads = sftp->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].content, "username=root\npassword=s3cret pw");
    EXPECT_THAT(guest.commands(),
                testing::Contains("sudo mount -t cifs //127.0.0.1/" + handler->get_share_name() +
                                  " /home/orlena/data -o "
                                  "credentials=/tmp/tmp.Pr1vate/.smb_credentials,uid=$(id -u),"
                                  "gid=$(id -g),noserverino,port=" +
                                  std::to_string(port)));

    const auto written =
        smbclient(handler->get_share_name(), "root%s3cret pw", "put upload.txt from-guest.txt");
    EXPECT_EQ(written.exit_code, 0) << written.output;
    EXPECT_EQ(kt::read_text(shared / "from-guest.txt"), "written through the share\n");
    EXPECT_NE(smbclient(handler->get_share_name(), "root%s3cret", "ls").exit_code, 0);

    handler->stop(false);
    EXPECT_FALSE(manager.share_exists(handler->get_share_name()));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
}

// A share for an instance that dials an address of the host's own (its side of a bridge) makes the
// running server listen there too, without losing what it served; inside a network namespace of
// the test's own, where that address lives on one end of a pair of links.
TEST_F(SmbShareTest, aServerThatRunsListensAnewWhereABridgedInstanceDialsIt)
{
    if (!kt::inside_network_namespace())
    {
        kt::rerun_in_network_namespace("ip link add bridged0 type veth peer name bridged1\n"
                                       "ip address add 10.98.0.1/24 dev bridged0\n"
                                       "ip link set bridged0 up\nip link set bridged1 up");
        return;
    }
    manager.ensure_account_password("root", "pw");
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    manager.create_share(share, shared.string(), "root", "10.97.1.1");
    EXPECT_THAT(kt::read_text(server_root / "smb.conf"), HasSubstr("interfaces = 127.0.0.1\n"));
    EXPECT_NE(smbclient(share, "root%pw", "ls", "10.98.0.1").exit_code, 0);

    const std::string bridged{"0e3f0f1e-9a41-3c1b-8d62-4a9a5d1d2b11-549f17fe-133c-3476-aafe-"
                              "a8f8658f186d"};
    manager.create_share(bridged, elsewhere.string(), "root", "10.98.0.1");
    EXPECT_THAT(kt::read_text(server_root / "smb.conf"),
                HasSubstr("interfaces = 127.0.0.1 10.98.0.1\n"));
    const auto there =
        smbclient(bridged, "root%pw", "put upload.txt over-the-bridge.txt", "10.98.0.1");
    EXPECT_EQ(there.exit_code, 0) << there.output;
    EXPECT_EQ(kt::read_text(elsewhere / "over-the-bridge.txt"), "written through the share\n");
    const auto here = smbclient(share, "root%pw", "put upload.txt still-here.txt");
    EXPECT_EQ(here.exit_code, 0) << here.output;

    manager.remove_share(bridged);
    manager.remove_share(share);
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    EXPECT_FALSE(fs::exists(server_root / "addresses"))
        << "the next share says where it is reached";
}
// A daemon that starts takes down the shares that no recorded mount names (its predecessor died
// between a share's making and its mount's record), and the server with the last of them; the
// shares it keeps go on serving, and another daemon's server, over a storage of its own, is no
// part of it even where it holds a share of the same name.
TEST_F(SmbShareTest, theSharesThatNoMountNamesGoAndTheServerWithTheLast)
{
    const std::string stray{"0e3f0f1e-9a41-3c1b-8d62-4a9a5d1d2b11-549f17fe-133c-3476-aafe-"
                            "a8f8658f186d"};
    const auto others_root = dir / "other-smb";
    const int others_port = kt::free_loopback_port();
    struct OtherServerEnd
    {
        fs::path root;
        ~OtherServerEnd() { kt::end_share_server(root); }
    } other_end{others_root};
    const auto others_folder = dir / "others";
    fs::create_directories(others_folder);
    {
        const SmbManager other{SmbServerConfig{others_root, "127.0.0.1", others_port, ""}};
        other.ensure_account_password("root", "pw");
        other.create_share(stray, others_folder.string(), "root");
    }
    const auto strays_folder = dir / "stray";
    fs::create_directories(strays_folder);
    {
        const SmbManager crashed{server_config};
        crashed.ensure_account_password("root", "pw");
        crashed.create_share(share, shared.string(), "root");
        crashed.create_share(stray, strays_folder.string(), "root");
    }

    manager.remove_shares_except({share});
    EXPECT_FALSE(manager.share_exists(stray));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root) / stray));
    EXPECT_NE(smbclient(stray, "root%pw", "put upload.txt lost.txt").exit_code, 0);
    EXPECT_FALSE(fs::exists(strays_folder / "lost.txt"));
    const auto kept = smbclient(share, "root%pw", "put upload.txt kept.txt");
    EXPECT_EQ(kept.exit_code, 0) << kept.output;
    EXPECT_EQ(kt::read_text(shared / "kept.txt"), "written through the share\n");

    manager.remove_shares_except({});
    EXPECT_FALSE(manager.share_exists(share));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    EXPECT_FALSE(kt::share_server_pid(server_root));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root)));
    EXPECT_EQ(kt::read_text(shared / "kept.txt"), "written through the share\n");

    const auto others =
        smbclient(stray, "root%pw", "put upload.txt others.txt", "127.0.0.1", others_port);
    EXPECT_EQ(others.exit_code, 0) << others.output;
    EXPECT_EQ(kt::read_text(others_folder / "others.txt"), "written through the share\n");

    // A storage where nothing was ever shared gets nothing made.
    const auto untouched = dir / "never-shared";
    SmbManager{SmbServerConfig{untouched, "127.0.0.1", kt::free_loopback_port(), ""}}
        .remove_shares_except({});
    EXPECT_FALSE(fs::exists(untouched));
    EXPECT_FALSE(fs::exists(held_folders_place(untouched)));
}
} // namespace
