// The native mount's handler against a scripted instance (its commands answered from a table), a
// share manager that keeps its shares in memory and SFTP uploads that are only recorded; the
// credential store and its key are real files in a temporary storage folder.
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mount_handlers/smb_scripted_instance.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/smb_manager.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/utils/aes.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
namespace mpl = kestrovia::logging;
using namespace kestrovia;
using namespace std::chrono_literals;
using testing::_;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::NiceMock;
using testing::Return;

namespace
{
constexpr auto category = "smb-mount-handler";
constexpr auto check_command = "dpkg-query --show --showformat='${db:Status-Status}' cifs-utils";
constexpr auto install_command = "sudo apt-get update && sudo apt-get install -y cifs-utils";
// The target holds a quote and a space, which the guest's shell must take literally.
constexpr auto target = "/home/orlena/it's here";
constexpr auto quoted_target = "/home/orlena/it\\'s\\ here";
// Name-based identifiers of "vm1", of the target and of the daemon's account "alice".
constexpr auto share_name =
    "cf3d96bb-6870-3b41-86b7-fad6af075182-549f17fe-133c-3476-aafe-a8f8658f186d";
// Names the .cifs and .iv files in the instance's folder. The target plays no part in it, which is
// why one stored password serves every target of the same instance.
constexpr auto base_name = "549e392d-49cd-3102-b42c-fa9b3e82cba6";

// The folder is the scripted answer to "mktemp -d". The two $(id ...) parts stay unquoted because
// the guest's shell has to expand them. There is no port option here, as the manager's default is
// 445; with port 40445 the command ends in ",port=40445".
const std::string mount_command =
    std::string{"sudo mount -t cifs //kestrovia-host/"} + share_name + " " + quoted_target +
    " -o credentials=/tmp/tmp.Pr1vate/.smb_credentials,uid=$(id -u),gid=$(id -g),noserverino";
// Asks for the source and the mount point together, so neither another file system at the target
// nor this share mounted elsewhere counts as the mount.
const std::string mounted_check =
    std::string{"findmnt --types cifs --noheadings --source //kestrovia-host/"} + share_name +
    " --mountpoint " + quoted_target;
// The guard makes the command succeed when nothing is mounted at the target, so unmounting twice,
// or after the guest lost its mounts, is no error.
const std::string unmount_command = std::string{"if mountpoint -q "} + quoted_target +
                                    "; then sudo umount " + quoted_target + "; else true; fi";

// Shares kept in memory: created, found and removed as the real manager does.
class MockSmbManager : public SmbManager
{
public:
    // The behaviour is set with ON_CALL so that it survives a test's own EXPECT_CALL: an
    // expectation without an action still runs these defaults. Tests can therefore check the
    // arguments of create_share and afterwards find the share in the map.
    MockSmbManager() : SmbManager{SmbServerConfig{}}
    {
        ON_CALL(*this, share_exists)
            .WillByDefault(
                [this](const std::string& name)
                {
                    std::lock_guard lock{mutex};
                    return shares.contains(name);
                });
        ON_CALL(*this, create_share)
            .WillByDefault(
                [this](const std::string& name, const std::string& directory, const std::string&,
                       const std::string&)
                {
                    std::lock_guard lock{mutex};
                    // emplace leaves an existing entry as it is. Creating a share whose name
                    // already serves another folder changes nothing here, so a handler has to
                    // remove the old share first to get its own folder served.
                    shares.emplace(name, directory);
                });
        ON_CALL(*this, remove_share)
            .WillByDefault(
                [this](const std::string& name)
                {
                    std::lock_guard lock{mutex};
                    shares.erase(name);
                });
        ON_CALL(*this, share_serves)
            .WillByDefault(
                [this](const std::string& name, const std::string& directory)
                {
                    std::lock_guard lock{mutex};
                    const auto share = shares.find(name);
                    // False both for an unknown name and for a share of another folder. This lets
                    // a handler tell its own share from one that merely has the same name.
                    return share != shares.end() && share->second == directory;
                });
        ON_CALL(*this, host_name).WillByDefault(Return("kestrovia-host"));
        ON_CALL(*this, port).WillByDefault(Return(445));
    }

    MOCK_METHOD(bool, share_exists, (const std::string&), (const, override));
    MOCK_METHOD(bool, share_serves, (const std::string&, const std::string&), (const, override));
    MOCK_METHOD(void, create_share,
                (const std::string&, const std::string&, const std::string&, const std::string&),
                (const, override));
    MOCK_METHOD(void, remove_share, (const std::string&), (const, override));
    // Has no default action, so it does nothing unless a test gives it one.
    MOCK_METHOD(void, ensure_served, (const std::string&), (const, override));
    MOCK_METHOD(void, ensure_account_password, (const std::string&, const std::string&),
                (const, override));
    MOCK_METHOD(std::string, host_name, (), (const, override));
    MOCK_METHOD(int, port, (), (const, override));

    mutable std::mutex mutex;
    // Maps a share's name to the folder it serves. Tests change it directly between handler calls
    // to stand for a share that was lost, left over or pointed at another folder.
    mutable std::map<std::string, std::string> shares;
};

// Turns the outcome of a start into text that can be compared: the exception's message, or an
// empty string on success. What does not derive from std::exception passes through and fails the
// test.
std::string start_error(SmbMountHandler& handler, ReplyChannel channel)
{
    try
    {
        handler.start(channel, 300000ms);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

MountRequest password_answer(const std::string& password)
{
    MountRequest request;
    request.set_password(password);
    return request;
}

// Handlers are locals of the test bodies, so they are destroyed, and may unmount and remove
// shares, while the mocks, the scripted guest and the folder they refer to still exist. Keep it
// so: a handler holds pointers to members of this fixture.
class SmbMountHandlerTest : public testing::Test
{
protected:
    SmbMountHandlerTest()
    {
        // The shared folder and the instance's folder exist beforehand, but "storage" does not.
        // The handler has to make that path down to the key itself.
        fs::create_directories(source);
        fs::create_directories(instance_dir);
        ON_CALL(*platform, get_username).WillByDefault(Return("alice"));
        ON_CALL(*platform, daemon_data_home)
            .WillByDefault(Return(QString::fromStdString((dir / "storage").string())));
        ON_CALL(key_provider, private_key_as_text).WillByDefault(Return("PRIVATE KEY TEXT"));
        // Set before a handler is made, because the constructor already logs: the mount it
        // initializes and a newly generated key.
        mpl::set_logger(logger);
    }
    // The logger is global to the process, so it is taken out again before this test's capturing
    // logger goes away.
    ~SmbMountHandlerTest() override { mpl::set_logger(nullptr); }

    // Each call builds a new handler over the same instance, folder and manager, so two calls can
    // stand for the daemon before and after a restart. An empty `host` makes the handler use the
    // manager's host_name, here "kestrovia-host"; another value replaces it in the guest's
    // commands and in create_share.
    std::unique_ptr<SmbMountHandler> make_handler(const std::string& at = target,
                                                  const std::string& host = {})
    {
        return std::make_unique<SmbMountHandler>(
            &vm, &key_provider, at, VMMount{source.string(), {}, {}, VMMount::MountType::Native},
            instance_dir.string(), manager, host);
    }

    fs::path credentials_file() const { return instance_dir / (std::string{base_name} + ".cifs"); }
    fs::path iv_file() const { return instance_dir / (std::string{base_name} + ".iv"); }
    // Lies in the daemon's storage and not in the instance's folder, so the key and the text it
    // encrypts are kept apart.
    fs::path key_file() const { return dir / "storage" / "data" / "enc-keys" / "aes.key"; }

    // Mounts once, answering the password question with `password`.
    void mount_with_password(SmbMountHandler& handler, const std::string& password)
    {
        kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
        // Queued before the start, which reads it while running. When a password is already stored
        // the answer stays unread, so calling this again on such a handler mounts with the stored
        // password and not with the one given here.
        stream.queue_request(password_answer(password));
        handler.start(&stream, 300000ms);
    }

    // Looks only at what has been logged up to the call, so it belongs after the steps that could
    // leak the secret.
    void expect_no_log_line_holds(const std::string& secret) const
    {
        for (const auto& line : logger->snapshot())
            EXPECT_THAT(line.message, testing::Not(HasSubstr(secret)));
    }

    // Declared first and therefore destroyed last: the paths below are built from it, and the
    // other members may still use files in it while they are torn down.
    kt::TempDir dir;
    const fs::path source{dir / "shared"};
    const fs::path instance_dir{dir / "instances" / "vm1"};
    std::shared_ptr<kt::CapturingLogger> logger = std::make_shared<kt::CapturingLogger>();
    kt::ReplacedSingleton<platform::Platform, kt::MockPlatform> platform;
    kt::ReplacedSingleton<SFTPUtils, kt::RecordingSFTPUtils> sftp;
    NiceMock<kt::MockVirtualMachine> vm{"vm1"};
    // Takes `vm` by reference, so it has to stay below it.
    kt::ScriptedInstance guest{vm};
    NiceMock<kt::MockSSHKeyProvider> key_provider;
    NiceMock<MockSmbManager> manager;
};

TEST_F(SmbMountHandlerTest, theShareNameDependsOnlyOnTheInstanceAndTheTarget)
{
    const auto handler = make_handler();
    EXPECT_EQ(handler->get_share_name(), share_name);
    // Two identifiers of 36 characters and the dash between them: 36 + 1 + 36 = 73.
    EXPECT_EQ(handler->get_share_name().size(), 73u);
    EXPECT_EQ(make_handler()->get_share_name(), share_name);
    // Only the second half differs from share_name. The first half stands for the instance, so its
    // shares have a common prefix while each target gets a share of its own.
    EXPECT_EQ(make_handler("/home/orlena/other")->get_share_name(),
              "cf3d96bb-6870-3b41-86b7-fad6af075182-bac202d2-60fb-34f5-b189-3845c1d77623");
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Initializing native mount " + source.string() +
                                     " => /home/orlena/it's here in 'vm1'"));
}

TEST_F(SmbMountHandlerTest, theFirstStartAsksOnceAndMountsThroughAPrivateCredentialsFile)
{
    auto handler = make_handler();
    // Generated by the constructor, before any start, so a handler that cannot have a key fails
    // early.
    EXPECT_TRUE(
        logger->contains(mpl::Level::info, category, "Successfully generated new encryption key"));

    kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
    // The equals sign and the space are there to show that the password is carried unchanged into
    // the account, the uploaded file and the store.
    stream.queue_request(password_answer("s3cret=pa ss"));
    EXPECT_CALL(manager, ensure_account_password("alice", "s3cret=pa ss"));
    EXPECT_CALL(manager, create_share(share_name, source.string(), "alice", "kestrovia-host"));
    handler->start(&stream, 300000ms);

    // ElementsAre fixes the order as well as the commands. The private folder is made only after
    // the tools are known to be present, and it is removed once the mount command has read the
    // credentials from it. No install command appears, as the package check reports the tools.
    EXPECT_THAT(guest.commands_after_preparation(),
                ElementsAre(mounted_check, check_command, "mktemp -d", mount_command,
                            "sudo rm -r /tmp/tmp.Pr1vate"));
    // The missing target is made by the administrator and given to the instance's user.
    EXPECT_THAT(guest.commands(), testing::Contains(testing::AllOf(
                                      HasSubstr("sudo /bin/bash -c cd"), HasSubstr("mkdir"))));
    // The spaces carry backslashes because the whole script is handed to "/bin/bash -c" as one
    // quoted argument. The "--" ends the options, so a path that begins with a dash could not be
    // taken for one.
    EXPECT_THAT(guest.commands(), testing::Contains(HasSubstr("chown\\ -R\\ --\\ 1000:1000")));
    // The password question is the only reply. A guest that lacked the tools would have caused a
    // message about installing them as well.
    ASSERT_EQ(stream.replies().size(), 1u);
    EXPECT_TRUE(stream.replies()[0].password_requested());
    EXPECT_TRUE(stream.replies()[0].reply_message().empty());

    const auto uploads = sftp->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // One "name=value" per line with the value written as it is. A line break inside a password
    // would start another line of this file, which is why such passwords are refused.
    EXPECT_EQ(uploads[0].content, "username=alice\npassword=s3cret=pa ss");
    EXPECT_EQ(uploads[0].target, "/tmp/tmp.Pr1vate/.smb_credentials");
    // "mktemp -d" has already made the folder, so the upload has no parent to create.
    EXPECT_FALSE(uploads[0].make_parent);
    EXPECT_EQ(uploads[0].mode, 0600u);
    EXPECT_EQ(uploads[0].host, "127.0.0.1");
    EXPECT_EQ(uploads[0].port, 2222);
    EXPECT_EQ(uploads[0].user, "orlena");
    EXPECT_EQ(uploads[0].key, "PRIVATE KEY TEXT");
    // The password goes only to the instance whose host key is pinned, as for every session.
    EXPECT_EQ(uploads[0].known_host_key_file, instance_dir / "ssh_host_key.pub");

    // The store: the key and both credentials files are owner-only as created, and the cipher
    // text reads back as the stored text under the key.
    for (const auto& file : {key_file(), credentials_file(), iv_file()})
    {
        // The word "struct" is needed because a function is also called stat and hides the type's
        // plain name. The braces zero the variable `status`.
        struct stat status
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
    }
    const auto key = kt::read_text(key_file());
    const auto iv = kt::read_text(iv_file());
    const auto cipher_text = kt::read_text(credentials_file());
    // A key of 32 bytes is the AES-256 size, and 16 bytes are one cipher block. The stored text
    // "password=s3cret=pa ss" has 21 characters, so a length divisible by 16 shows that it was
    // padded before encryption.
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(iv.size(), 16u);
    EXPECT_EQ(cipher_text.size() % 16, 0u);
    // The store holds the password alone. The account name is missing from it because the platform
    // supplies that at each start.
    EXPECT_EQ(
        AES::instance().decrypt({key.begin(), key.end()}, {iv.begin(), iv.end()}, cipher_text),
        "password=s3cret=pa ss");
    EXPECT_TRUE(handler->is_active());
    expect_no_log_line_holds("s3cret");

    // Stop unmounts in the guest and removes the share; the store stays.
    guest.forget_commands();
    EXPECT_CALL(manager, remove_share(share_name));
    handler->stop(false);
    EXPECT_FALSE(handler->is_active());
    // Two commands, although is_active was called once more after the stop: with the share gone it
    // answers false without asking the guest. The mounted check in the list comes from the stop
    // itself.
    EXPECT_THAT(guest.commands(), ElementsAre(mounted_check, unmount_command));
    EXPECT_TRUE(fs::exists(credentials_file()));
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Stopping native mount \"/home/orlena/it's here\" in instance "
                                 "'vm1'"));
}

// The instance's own way to the host and the server's own port reach every guest command that
// names the server, and the manager, which must serve the share there.
TEST_F(SmbMountHandlerTest, theGuestDialsTheAddressItWasGivenOnTheServersPort)
{
    // Any port other than the default must reach the guest, since a cifs mount otherwise dials
    // 445.
    ON_CALL(manager, port).WillByDefault(Return(40445));
    auto handler = make_handler(target, "10.97.1.1");
    EXPECT_CALL(manager, create_share(share_name, source.string(), "alice", "10.97.1.1"));
    mount_with_password(*handler, "pw");
    EXPECT_THAT(guest.commands(),
                testing::Contains(std::string{"sudo mount -t cifs //10.97.1.1/"} + share_name +
                                  " " + quoted_target +
                                  " -o credentials=/tmp/tmp.Pr1vate/.smb_credentials,uid=$(id "
                                  "-u),gid=$(id -g),noserverino,port=40445"));
    guest.forget_commands();
    EXPECT_TRUE(handler->is_active());
    // The mounted check names the same address as the mount command but no port, because the port
    // is a mount option and not part of the source.
    EXPECT_THAT(guest.commands(),
                ElementsAre(std::string{"findmnt --types cifs --noheadings --source //10.97.1.1/"} +
                            share_name + " --mountpoint " + quoted_target));
}

// A mount that outlived the daemon that made it (killed, then started again with the instance
// still running) is in place: the new handler's start serves its share and mounts nothing, asks
// nothing, and forgets nothing; a second mount would be refused as busy.
TEST_F(SmbMountHandlerTest, aStartOverAMountThatOutlivedItsDaemonOnlyServesTheShare)
{
    // Stays alive to the end of the test. Destroying it would unmount the target, whereas a killed
    // daemon runs no destructor and leaves the guest's mount in place.
    const auto before_the_kill = make_handler();
    mount_with_password(*before_the_kill, "pw");
    // The shares vanish with the daemon, while the guest still shows its mount.
    manager.shares.clear();
    guest.forget_commands();

    const auto after_the_restart = make_handler();
    EXPECT_CALL(manager, create_share(share_name, source.string(), "alice", "kestrovia-host"));
    EXPECT_CALL(manager, ensure_account_password).Times(0);
    EXPECT_CALL(manager, remove_share).Times(0);
    // The channel has no client, so an attempt to ask for a password would give an error here and
    // not the empty string.
    EXPECT_EQ(start_error(*after_the_restart, ReplyChannel{}), "");
    EXPECT_THAT(guest.commands(), ElementsAre(mounted_check));
    EXPECT_TRUE(sftp->uploads().size() == 1u) << "no credentials sent again";
    EXPECT_TRUE(fs::exists(credentials_file()));
    EXPECT_TRUE(after_the_restart->is_active());
    // Checked and cleared before the handlers are destroyed, because their destructors may remove
    // the share and would break the Times(0) above. The ON_CALL defaults stay in force.
    testing::Mock::VerifyAndClearExpectations(&manager);
}

// A guest that shows the share mounted while the share serves another folder (a mount of that
// folder that its daemon did not live to record) has that mount replaced: this folder is what it
// gets, never the other one.
TEST_F(SmbMountHandlerTest, aStartOverAMountOfAnotherFolderMountsItsOwn)
{
    const auto before_the_kill = make_handler();
    mount_with_password(*before_the_kill, "pw");
    // The share keeps its name but serves a different folder, so the guest's check alone, which
    // sees just the name, would wrongly report the mount as right.
    manager.shares[share_name] = (dir / "another").string();
    guest.forget_commands();

    const auto handler = make_handler();
    EXPECT_CALL(manager, remove_share(share_name));
    EXPECT_CALL(manager, create_share(share_name, source.string(), "alice", "kestrovia-host"));
    EXPECT_EQ(start_error(*handler, ReplyChannel{}), "");
    const auto commands = guest.commands();
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_THAT(std::vector(commands.begin(), commands.begin() + 2),
                ElementsAre(mounted_check, unmount_command));
    EXPECT_THAT(commands, testing::Contains(mount_command));
    // Proves the order of the two manager calls: had the share been created before the old one was
    // removed, emplace would have kept the other folder and the removal would have left nothing.
    EXPECT_EQ(manager.shares[share_name], source.string());
    // remove_share is expected exactly once, and the handlers' destructors can call it again, so
    // the expectation has to end here.
    testing::Mock::VerifyAndClearExpectations(&manager);
}

TEST_F(SmbMountHandlerTest, aStoredPasswordIsUsedWithoutAskingByEveryHandlerOfTheInstance)
{
    // The temporary handler is destroyed at the end of this statement, which unmounts but leaves
    // the credentials files. The password holds an equals sign: the stored "password=pa=ss" must
    // be split at the first one to give "pa=ss" back.
    mount_with_password(*make_handler(), "pa=ss");

    // A handler of another target of the same instance, and a start without a client at all.
    auto handler = make_handler("/home/orlena/other");
    // Once for each of the two starts below: the account's password is set again from the store
    // even though nobody is asked.
    EXPECT_CALL(manager, ensure_account_password("alice", "pa=ss")).Times(2);
    kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
    EXPECT_EQ(start_error(*handler, &stream), "");
    EXPECT_TRUE(stream.replies().empty());
    EXPECT_TRUE(handler->is_active());

    auto without_client = make_handler("/home/orlena/third");
    EXPECT_EQ(start_error(*without_client, ReplyChannel{}), "");
    EXPECT_TRUE(logger->contains(mpl::Level::info, category, "Successfully decrypted credentials"));
    // Three handlers were made, but the first one's key file served the other two.
    EXPECT_THAT(logger->messages(mpl::Level::info),
                testing::Contains("Successfully generated new encryption key").Times(1));
}

TEST_F(SmbMountHandlerTest, aStoreThatCannotBeReadIsReplacedAfterAskingAgain)
{
    mount_with_password(*make_handler(), "first");
    // Exactly 16 characters, one whole cipher block, so the length gives no hint of damage and the
    // failure has to show while decrypting.
    kt::write_text(credentials_file(), "sixteen bytes!!!");

    auto handler = make_handler();
    mount_with_password(*handler, "second");
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Failed to decrypt credentials from file: "));

    // The next start reads what was stored instead of asking again.
    handler->stop(false);
    // With no client in the next start, only the stored password can make it succeed, and "second"
    // shows that the unreadable file was replaced.
    EXPECT_CALL(manager, ensure_account_password("alice", "second"));
    EXPECT_EQ(start_error(*handler, ReplyChannel{}), "");
}

TEST_F(SmbMountHandlerTest, aGuestWithoutCifsToolsIsToldAboutAndGetsThem)
{
    struct Case
    {
        std::string check_output;
        kt::GuestAnswer install;
        std::string error;
        mpl::Level level;
        std::string log;
    };
    // An empty answer and "not-installed" both count as missing, although the check itself exits
    // with 0. The fourth field of an answer makes the command end without an exit status, which
    // stands for a timeout. An empty `error` means that the start succeeds.
    const std::vector<Case> cases{
        {"", {0, "", ""}, "", mpl::Level::info, "Installing cifs-utils in 'vm1'"},
        {"not-installed", {0, "", ""}, "", mpl::Level::info, "Installing cifs-utils in 'vm1'"},
        {"",
         {100, "", "E: Unable to locate package\n"},
         "Failed to install cifs-utils",
         mpl::Level::warning,
         "Failed to install 'cifs-utils', error message: 'E: Unable to locate package'"},
        {"",
         {0, "", "", true},
         "Timeout installing cifs-utils",
         mpl::Level::info,
         "Timeout while installing 'cifs-utils' in 'vm1'"},
    };
    // Stores a password under another target, so the starts below have no question to ask and the
    // message about installing is their single reply.
    mount_with_password(*make_handler("/home/orlena/stored"), "pw");
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.check_output + "/" + test.error);
        guest.set(check_command, {0, test.check_output});
        guest.set(install_command, test.install);
        guest.forget_commands();
        auto handler = make_handler();
        kt::FakeServerReaderWriter<StartReply, StartRequest> stream;
        EXPECT_EQ(start_error(*handler, &stream), test.error);
        ASSERT_EQ(stream.replies().size(), 1u);
        EXPECT_EQ(stream.replies()[0].reply_message(), "Enabling support for mounting");
        // Third in the list: only the mounted check and the package check come before it, so no
        // folder is made in a guest that turns out to have no tools.
        EXPECT_EQ(guest.commands().at(2), install_command);
        EXPECT_TRUE(logger->contains(test.level, category, test.log));
        EXPECT_EQ(handler->is_active(), test.error.empty());
        EXPECT_EQ(manager.shares.contains(share_name), test.error.empty());
        // Takes down the mount of the cases that succeeded, so that the next case starts without
        // one.
        handler->stop(true);
    }
}

TEST_F(SmbMountHandlerTest, aPasswordThatCannotBeHadFailsTheStartAndLeavesNoShare)
{
    using Stream = kt::FakeServerReaderWriter<MountReply, MountRequest>;
    struct Case
    {
        std::function<void(Stream&)> prepare;
        bool with_stream;
        std::string error;
    };
    // In order: no client at all, a question that cannot be sent, a client that never answers, an
    // empty answer, and one with a line break. The first has to be caught before anything is
    // written to a stream.
    const std::vector<Case> cases{
        {[](Stream&) {}, false, "Cannot get password without client connection"},
        {[](Stream& stream) { stream.fail_writes(); }, true,
         "Cannot request password from client. Aborting..."},
        {[](Stream&) {}, true, "Cannot get password from client. Aborting..."},
        {[](Stream& stream) { stream.queue_request(password_answer("")); }, true,
         "A password is required for SMB mounts."},
        {[](Stream& stream) { stream.queue_request(password_answer("two\nlines")); }, true,
         "A password for SMB mounts cannot contain a line break."},
    };
    // A share left from an earlier run goes too when the start fails.
    manager.shares[share_name] = source.string();
    // The password comes before the share and the account, so a start that fails for want of one
    // has created nothing that needs undoing.
    EXPECT_CALL(manager, create_share).Times(0);
    EXPECT_CALL(manager, ensure_account_password).Times(0);
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.error);
        Stream stream;
        test.prepare(stream);
        auto handler = make_handler();
        // The null pointer is typed, so the channel is one for mount calls that has no stream
        // behind it, unlike the default ReplyChannel{} used in other tests.
        EXPECT_EQ(start_error(*handler, test.with_stream
                                            ? ReplyChannel{&stream}
                                            : ReplyChannel{static_cast<Stream*>(nullptr)}),
                  test.error);
        EXPECT_FALSE(handler->is_active());
        EXPECT_FALSE(manager.shares.contains(share_name));
        // Puts the leftover share back, as the failed start just removed it and the next case
        // needs it again.
        manager.shares[share_name] = source.string();
    }
    EXPECT_FALSE(fs::exists(credentials_file()));
}

// Works for each pair whose request has a password and whose reply has the password_requested
// flag. One answer is queued and read by request_password, so a further Read finds the queue empty
// and returns false.
template <typename Reply, typename Request>
void expect_asked_on_its_stream()
{
    kt::FakeServerReaderWriter<Reply, Request> stream;
    Request answer;
    answer.set_password("pw");
    stream.queue_request(answer);
    EXPECT_EQ(request_password(&stream), "pw");
    ASSERT_EQ(stream.replies().size(), 1u);
    EXPECT_TRUE(stream.replies()[0].password_requested());
    Request none;
    EXPECT_FALSE(stream.Read(&none)) << "exactly one request is read";
}

TEST_F(SmbMountHandlerTest, eachKindOfCallIsAskedOnItsOwnStream)
{
    expect_asked_on_its_stream<StartReply, StartRequest>();
    expect_asked_on_its_stream<LaunchReply, LaunchRequest>();
    expect_asked_on_its_stream<MountReply, MountRequest>();
    expect_asked_on_its_stream<RestartReply, RestartRequest>();
}

TEST_F(SmbMountHandlerTest, aFailedMountForgetsThePasswordButAlwaysRemovesTheGuestFile)
{
    // The mount ran and was refused, which may mean a wrong password. Both credentials files go,
    // so that the next start asks again and does not repeat the same failure forever.
    guest.set(mount_command, {32, "", "mount error(13): Permission denied"});
    auto handler = make_handler();
    kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
    stream.queue_request(password_answer("wrong"));
    EXPECT_EQ(start_error(*handler, &stream), "Error: mount error(13): Permission denied");
    EXPECT_EQ(guest.commands().back(), "sudo rm -r /tmp/tmp.Pr1vate");
    EXPECT_FALSE(fs::exists(credentials_file()));
    EXPECT_FALSE(fs::exists(iv_file()));
    EXPECT_FALSE(manager.shares.contains(share_name));
    EXPECT_FALSE(handler->is_active());

    // An upload that breaks, or a mount that gives no exit status, still cleans the guest up.
    guest.set(mount_command, {0, "", "", true});
    stream.queue_request(password_answer("pw"));
    EXPECT_THAT(start_error(*handler, &stream), HasSubstr("sudo mount -t cifs"));
    EXPECT_EQ(guest.commands().back(), "sudo rm -r /tmp/tmp.Pr1vate");
    sftp->fail_uploads = true;
    guest.forget_commands();
    // There is no client here, yet the error is the upload's and not the one about a missing
    // password. The "pw" of the previous start was therefore kept: a mount without an exit status
    // says nothing about the password, unlike a refusal.
    EXPECT_EQ(start_error(*handler, ReplyChannel{}), "the SFTP upload broke");
    EXPECT_EQ(guest.commands().back(), "sudo rm -r /tmp/tmp.Pr1vate");
    // Without the uploaded credentials the mount is not even tried.
    EXPECT_THAT(guest.commands(), testing::Not(testing::Contains(HasSubstr("sudo mount"))));

    // A removal that fails is only a warning.
    sftp->fail_uploads = false;
    guest.set(mount_command, {});
    guest.set("sudo rm -r /tmp/tmp.Pr1vate", {1, "", "rm: cannot remove"});
    // Succeeds without a client, so the broken upload did not forget the password either.
    EXPECT_EQ(start_error(*handler, ReplyChannel{}), "");
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Failed deleting credentials file in 'vm1': rm: cannot remove"));
    expect_no_log_line_holds("wrong");
}

TEST_F(SmbMountHandlerTest, guestFoldersThatCannotBeMadeOrAreNeededFailTheStart)
{
    // With a password stored, none of the starts below needs a client, and each error comes from
    // the guest's folders.
    mount_with_password(*make_handler("/home/orlena/stored"), "pw");
    constexpr auto preparation = kt::ScriptedInstance::preparation;
    struct Case
    {
        std::string command;
        bool by_prefix;
        kt::GuestAnswer answer;
        std::string error;
    };
    // The link case answers with the target's own path, meaning that it exists in the guest;
    // readlink is then asked where it leads. The last case succeeds but prints no absolute path:
    // taken as it is, it would make the credentials path and the later "sudo rm -r" depend on the
    // guest's current folder.
    const std::vector<Case> cases{
        {std::string{preparation} + "cd\\ ",
         true,
         {1, "", "mkdir: Permission denied"},
         "Cannot create \"/home/orlena/it's here\" in instance 'vm1': mkdir: Permission denied"},
        // The target exists in the guest as a link to a folder that the guest needs.
        {preparation,
         true,
         {0, "/home/orlena/it's here/\n", ""},
         "unable to mount to \"/home/orlena/it's here\": it is \"/etc\" in the instance, which "
         "needs that folder as it is"},
        {"mktemp -d",
         false,
         {1, "", "mktemp: No space"},
         "Cannot create a private folder in instance 'vm1': mktemp: No space"},
        {"mktemp -d",
         false,
         {0, "tmp.relative\n", ""},
         "Cannot create a private folder in instance 'vm1': unexpected answer"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.error);
        guest.forget_commands();
        if (test.by_prefix)
            guest.set_prefix(test.command, test.answer);
        else
            guest.set(test.command, test.answer);
        const auto link = std::string{preparation} + "readlink";
        // True for the link case alone, whose target then resolves to "/etc".
        if (test.answer.standard_output.starts_with("/home/orlena/it's"))
            guest.set_prefix(link, {0, "/etc\n"});
        auto handler = make_handler();
        EXPECT_EQ(start_error(*handler, ReplyChannel{}), test.error);
        EXPECT_FALSE(manager.shares.contains(share_name));
        EXPECT_THAT(guest.commands(), testing::Not(testing::Contains(HasSubstr("sudo mount"))));
        // Scripted answers outlast a round of the loop, so the working ones are set again for the
        // next case.
        guest.set("mktemp -d", {0, "/tmp/tmp.Pr1vate\n"});
        guest.set_prefix(preparation, {0, "/home/orlena/\n"});
        guest.set_prefix(std::string{preparation} + "cd\\ ", {});
        guest.set_prefix(link, {0, "/home/orlena\n"});
    }
    EXPECT_TRUE(sftp->uploads().size() == 1u) << "only the first mount sent credentials";
}

TEST_F(SmbMountHandlerTest, aStopThatCannotUnmountKeepsTheShareUnlessForced)
{
    auto handler = make_handler();
    mount_with_password(*handler, "pw");
    guest.set(unmount_command, {0, "", "", true});

    EXPECT_THROW(handler->stop(false), std::exception);
    // The guest may still be using the mount, so the share must stay; removing it would cut off a
    // mount that is in place.
    EXPECT_TRUE(manager.shares.contains(share_name));
    EXPECT_TRUE(handler->is_active());

    // Forcing turns the same failure into a warning and removes the share regardless. is_active is
    // false afterwards because the share is gone, whatever the guest still shows.
    handler->stop(true);
    EXPECT_FALSE(manager.shares.contains(share_name));
    EXPECT_FALSE(handler->is_active());
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Failed to gracefully stop mount \"/home/orlena/it's here\" in "
                                 "instance 'vm1': "));

    // Destroying a mounted handler unmounts it and removes the share.
    guest.set(unmount_command, {});
    // The stops kept the stored password, so this start uses it and leaves the queued answer
    // unread.
    mount_with_password(*handler, "pw");
    guest.forget_commands();
    handler.reset();
    EXPECT_THAT(guest.commands(), ElementsAre(mounted_check, unmount_command));
    EXPECT_FALSE(manager.shares.contains(share_name));
}

// The guest lets go of a mount whose server ended only after waiting longer than an unmount may
// take: a stop brings the server back before it unmounts. A server that cannot come back is a
// warning, and the unmount and the share's removal go on.
TEST_F(SmbMountHandlerTest, aStopServesTheShareAgainBeforeUnmounting)
{
    auto handler = make_handler();
    mount_with_password(*handler, "pw");
    guest.forget_commands();
    EXPECT_CALL(manager, ensure_served(share_name))
        .WillOnce(
            [&](const std::string&)
            {
                // Runs at the moment of the call, so it proves that the server is brought back
                // before the unmount is sent. Checking the list after the stop could not show that
                // order.
                EXPECT_THAT(guest.commands(), testing::Not(testing::Contains(unmount_command)));
                throw std::runtime_error{"the SMB server did not start"};
            });
    EXPECT_NO_THROW(handler->stop(false));
    EXPECT_THAT(guest.commands(), testing::Contains(unmount_command));
    EXPECT_FALSE(manager.shares.contains(share_name));
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Cannot serve the share of \"/home/orlena/it's here\" in instance "
                                 "'vm1': the SMB server did not start"));
}

TEST_F(SmbMountHandlerTest, aMountIsActiveOnlyWhileItsShareAndTheGuestMountExist)
{
    auto handler = make_handler();
    EXPECT_FALSE(handler->is_active());
    mount_with_password(*handler, "pw");
    EXPECT_TRUE(handler->is_active());

    // The guest lost the mount (it rebooted): the next start mounts again, reusing the share.
    guest.forget_mounts();
    // The share is still there, so the answer comes from the guest's check, which no longer finds
    // the mount.
    EXPECT_FALSE(handler->is_active());
    guest.forget_commands();
    EXPECT_EQ(start_error(*handler, ReplyChannel{}), "");
    EXPECT_THAT(guest.commands(), testing::Contains(mount_command));

    // A check that cannot run is a warning and counts as not mounted.
    guest.set(mounted_check, {0, "", "", true});
    EXPECT_FALSE(handler->is_active());
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Failed checking native mount \"/home/orlena/it's here\" in "
                                 "instance 'vm1': "));

    // Without the share nothing is asked of the guest.
    guest.set(mounted_check, {});
    // The guest's check was just set to succeed, so the false below can only come from the missing
    // share. The empty command list shows that the share is looked up first, sparing the guest a
    // session.
    manager.shares.clear();
    guest.forget_commands();
    EXPECT_FALSE(handler->is_active());
    EXPECT_TRUE(guest.commands().empty());
}

TEST_F(SmbMountHandlerTest, anExistingKeyIsReadAndCutOrPaddedToItsLength)
{
    fs::create_directories(key_file().parent_path());
    // The first key has 44 characters and is cut to its first 32, all 'k'. The second has 10 and
    // gets 22 zero bytes appended.
    for (const auto& key : {std::string(40, 'k') + "tail", std::string{"ten bytes!"}})
    {
        SCOPED_TRACE(key.size());
        kt::write_text(key_file(), key);
        // Left from the previous round, these files were encrypted under another key. Removing
        // them makes the handler ask and store afresh under the current one.
        fs::remove(credentials_file());
        fs::remove(iv_file());
        mount_with_password(*make_handler(), "pw");

        auto expected = key;
        // resize does both jobs, cutting a longer key and filling up a shorter one.
        expected.resize(32, '\0');
        const auto iv = kt::read_text(iv_file());
        EXPECT_EQ(AES::instance().decrypt({expected.begin(), expected.end()},
                                          {iv.begin(), iv.end()},
                                          kt::read_text(credentials_file())),
                  "password=pw");
        EXPECT_EQ(kt::read_text(key_file()), key) << "the key file is never rewritten";
    }
    EXPECT_FALSE(
        logger->contains(mpl::Level::info, category, "Successfully generated new encryption key"));
}

// Uses lstat, so a link is reported with its own mode and cannot pass for the folder or file it
// points to. The mask keeps the permission bits and drops the file type; a path that cannot be
// examined gives 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path)
{
    struct stat status
    {
    };
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The key's folder is owner-only as it is made, whatever the creation mask, with no later
// narrowing to count on; a link planted in its place or at the key leads neither the key nor its
// read elsewhere, and that handler is not made.
TEST_F(SmbMountHandlerTest, theKeysFolderIsMadeOwnerOnlyAndNoLinkLeadsTheKeyElsewhere)
{
    // With a mask of 0 nothing is taken away from the mode asked for at creation, so the 0700 and
    // 0600 below come from the handler itself. The mask belongs to the whole process and is put
    // back right after.
    const auto mask = ::umask(0);
    const auto handler = make_handler();
    ::umask(mask);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);

    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // Differs from the 0700 of the key's folder, so a change of mode made through the planted link
    // would show.
    fs::permissions(elsewhere, fs::perms{0755});
    // Has the full 32 bytes of a key, so a refusal cannot be put down to its length.
    kt::write_text(elsewhere / "other.key", std::string(32, 'o'));
    const std::vector<std::pair<fs::path, fs::path>> links{{key_file().parent_path(), elsewhere},
                                                           {key_file(), elsewhere / "other.key"}};
    for (const auto& [planted, target] : links)
    {
        SCOPED_TRACE(planted);
        // In the second round this path is the link planted in the first. remove_all deletes a
        // link and not what it points to, so `elsewhere` keeps its content.
        fs::remove_all(key_file().parent_path());
        fs::create_directories(planted.parent_path());
        fs::create_symlink(target, planted);
        EXPECT_THROW(make_handler(), std::runtime_error);
        EXPECT_EQ(mode_of(elsewhere), 0755u);
        // Still just other.key: no new key was created through the linked folder.
        EXPECT_EQ(std::distance(fs::directory_iterator{elsewhere}, fs::directory_iterator{}), 1);
        EXPECT_EQ(kt::read_text(elsewhere / "other.key"), std::string(32, 'o'));
        EXPECT_TRUE(fs::is_symlink(planted));
    }
}

TEST_F(SmbMountHandlerTest, aKeyThatCannotBeMadeMeansNoHandler)
{
    fs::create_directories(dir / "storage");
    // A regular file in place of the folder keeps "enc-keys" from being created beneath it, and
    // the constructor has to pass that failure on by throwing.
    kt::write_text(dir / "storage" / "data", "a file where the data folder belongs");
    EXPECT_THROW(make_handler(), std::runtime_error);
}
} // namespace
