// The share manager's side of the share server without the server: its tools replaced by scripts
// that record their command lines and standard input and answer as the test says, started through
// the real process layer.
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "support/replaced_singleton.h"
#include "support/share_server.h"
#include "support/temp_dir.h"

#include <kestrovia/process/process_factory.h>
#include <kestrovia/smb_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;
using namespace kestrovia;
using testing::_;
using testing::ElementsAre;
using testing::HasSubstr;

namespace
{
// The program of a spec replaced by a script of the same name in the test's folder.
class ScriptSpec : public ProcessSpec
{
public:
    ScriptSpec(QString script, QStringList arguments)
        : script{std::move(script)}, original_arguments{std::move(arguments)}
    {
    }
    QString program() const override { return script; }
    QStringList arguments() const override { return original_arguments; }
    QString apparmor_profile() const override { return {}; }

private:
    QString script;
    QStringList original_arguments;
};

class ToolScripts : public ProcessFactory
{
public:
    using ProcessFactory::ProcessFactory;

    std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const override
    {
        const auto name = fs::path{spec->program().toStdString()}.filename().string();
        {
            std::lock_guard lock{mutex};
            started.push_back(name);
        }
        return ProcessFactory::create_process(std::make_unique<ScriptSpec>(
            QString::fromStdString((folder / name).string()), spec->arguments()));
    }

    fs::path folder;
    mutable std::mutex mutex;
    mutable std::vector<std::string> started;
};

class SmbManagerTest : public testing::Test
{
protected:
    SmbManagerTest()
    {
        fs::create_directories(shared);
        tools->folder = dir / "tools";
        fs::create_directories(tools->folder);
        for (const auto* name : {"smbd", "smbpasswd", "smbcontrol"})
            tool(name, 0, "");
        // The server knows no password yet.
        tool("pdbedit", 0, "");
    }

    // A tool that writes its arguments (one a line) and its standard input beside itself, and
    // answers with `output`.
    void tool(const std::string& name, int exit_code, const std::string& error,
              const std::string& output = {})
    {
        const auto path = tools->folder / name;
        kt::write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.input\"\n"
                             "printf '%s' '" +
                                 output + "'\nprintf '%s' '" + error + "' >&2\nexit " +
                                 std::to_string(exit_code) + "\n");
        fs::permissions(path, fs::perms{0755});
    }

    std::string recorded(const std::string& name, const std::string& what) const
    {
        return kt::read_text(tools->folder / (name + "." + what));
    }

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

    kt::TempDir dir;
    const fs::path shared{dir / "shared"};
    const fs::path root{dir / "smb"};
    kt::ReplacedSingleton<ProcessFactory, ToolScripts> tools;
    // Nothing listens on the port: a started server that never listens is a failure too.
    const SmbManager manager{SmbServerConfig{root, "127.0.0.1", 1, "host.example"}};
};

TEST_F(SmbManagerTest, theFirstPasswordBecomesTheAccountsThroughThePasswordToolsInputOnly)
{
    manager.ensure_account_password("root", "pa ss=word");
    EXPECT_EQ(recorded("pdbedit", "args"), "-s\n" + (root / "smb.conf").string() + "\n-L\n");
    EXPECT_EQ(recorded("smbpasswd", "args"),
              "-c\n" + (root / "smb.conf").string() + "\n-s\n-a\nroot\n");
    EXPECT_EQ(recorded("smbpasswd", "input"), "pa ss=word\npa ss=word\n");
    EXPECT_THAT(tools->started, ElementsAre("pdbedit", "smbpasswd")) << "no server for a password";
    EXPECT_THAT(kt::read_text(root / "smb.conf"),
                HasSubstr("passdb backend = tdbsam:" + (root / "private" / "passdb.tdb").string()));

    tool("smbpasswd", 1, "Failed to add entry for user root.");
    EXPECT_EQ(error_of([&] { manager.ensure_account_password("root", "pw"); }),
              "Failed to set the SMB password of 'root': Failed to add entry for user root.");

    // An account that has a password keeps it: the server judges what a guest presents.
    tool("pdbedit", 0, "", "rootless:1000:\nroot:0:\n");
    tools->started.clear();
    EXPECT_EQ(error_of([&] { manager.ensure_account_password("root", "another"); }), "");
    EXPECT_THAT(tools->started, ElementsAre("pdbedit"));

    // What the tool's line-based input cannot carry, and unknown accounts, go nowhere.
    tools->started.clear();
    EXPECT_EQ(error_of([&] { manager.ensure_account_password("root", "two\nlines"); }),
              "A password for SMB mounts cannot contain a line break.");
    EXPECT_EQ(error_of([&] { manager.ensure_account_password("no-such-account-here", "pw"); }),
              "LookupAccountName failed");
    EXPECT_TRUE(tools->started.empty());
}

TEST_F(SmbManagerTest, aServerThatDoesNotStartTakesTheNewShareBackOut)
{
    tool("smbd", 1, "smbd: cannot load configuration");
    EXPECT_EQ(error_of([&] { manager.create_share("share-1", shared.string(), "root"); }),
              "failed creating SMB share for \"" + shared.string() +
                  "\": the SMB server did not start: smbd: cannot load configuration");
    EXPECT_EQ(recorded("smbd", "args"), "-D\n-s\n" + (root / "smb.conf").string() + "\n");
    EXPECT_FALSE(manager.share_exists("share-1"));
    EXPECT_EQ(kt::read_text(root / "shares.conf"), "");
    EXPECT_FALSE(fs::exists(held_folders_place(root))) << "the folder is held no more";

    // The configuration it was given keeps to its own folders and address.
    const auto configuration = kt::read_text(root / "smb.conf");
    for (const auto& line :
         {std::string{"interfaces = 127.0.0.1"}, std::string{"bind interfaces only = yes"},
          std::string{"smb ports = 1"}, "pid directory = " + (root / "run").string(),
          "include = " + (root / "shares.conf").string()})
        EXPECT_THAT(configuration, HasSubstr(line));
    EXPECT_EQ(manager.host_name(), "host.example");
}

// An IPv4 address of one of this host's interfaces other than the loopback one, if it has one.
std::optional<std::string> host_address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = list; entry && !found; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
        {
            char text[INET_ADDRSTRLEN]{};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                        sizeof text);
            if (std::string{text}.rfind("127.", 0) != 0)
                found = text;
        }
    ::freeifaddrs(list);
    return found;
}

std::string configured(const fs::path& root, const std::string& key)
{
    const auto text = kt::read_text(root / "smb.conf");
    const auto start = text.find("    " + key + " = ");
    if (start == std::string::npos)
        return "";
    const auto value = start + key.size() + 7;
    return text.substr(value, text.find('\n', value) - value);
}

// A server without a configured port takes a free one and keeps it, and gives it up only when
// another program took it while the server was down. It listens on the loopback address, and on
// an address of the host's own that instances dial, never on one the host does not hold.
TEST_F(SmbManagerTest, theServerKeepsAPortOfItsOwnAndListensWhereInstancesDialIt)
{
    tool("smbd", 1, "smbd: not today");
    const SmbManager own_port{SmbServerConfig{root, "127.0.0.1", 0, ""}};
    const auto port = own_port.port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(kt::read_text(root / "port"), std::to_string(port));
    const SmbManager same_root{SmbServerConfig{root, "127.0.0.1", 0, ""}};
    EXPECT_EQ(same_root.port(), port);

    // An instance dialling an address that the host does not hold (the emulator's own) needs
    // the loopback address alone.
    EXPECT_NE(
        error_of([&] { own_port.create_share("share-1", shared.string(), "root", "10.97.1.1"); }),
        "");
    EXPECT_EQ(configured(root, "interfaces"), "127.0.0.1");
    EXPECT_EQ(configured(root, "smb ports"), std::to_string(port));

    // Taken while the server is down: the next start moves on.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    EXPECT_NE(error_of([&] { own_port.create_share("share-1", shared.string(), "root"); }), "");
    ::close(taken);
    const auto moved = own_port.port();
    EXPECT_NE(moved, port);
    EXPECT_EQ(configured(root, "smb ports"), std::to_string(moved));

    const auto held = host_address();
    if (!held)
        GTEST_SKIP() << "this host has no IPv4 address besides the loopback one";
    EXPECT_NE(error_of([&] { own_port.create_share("share-1", shared.string(), "root", *held); }),
              "");
    EXPECT_EQ(configured(root, "interfaces"), "127.0.0.1 " + *held);
    EXPECT_EQ(configured(root, "bind interfaces only"), "yes");
}
mode_t mode_of(const fs::path& path)
{
    struct stat status
    {
    };
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Every folder and file of the server's that the manager makes is owner-only as it is made,
// whatever the creation mask, the levels above the server's folder that it makes too.
TEST_F(SmbManagerTest, theServersFoldersAndFilesAreOwnerOnlyAsTheyAreMade)
{
    const auto above = dir / "made" / "by the manager";
    const SmbManager deep{SmbServerConfig{above / "smb", "127.0.0.1", 1, ""}};
    const auto mask = ::umask(0);
    EXPECT_EQ(error_of([&] { deep.ensure_account_password("root", "pw"); }), "");
    ::umask(mask);
    for (const auto& folder : {dir / "made", above, above / "smb", above / "smb" / "private",
                               above / "smb" / "state", above / "smb" / "log"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (const auto* file : {"smb.conf", "shares.conf"})
        EXPECT_EQ(mode_of(above / "smb" / file), 0600u) << file;
}

// The server's own files are read as the daemon wrote them, never through a link: one planted at
// the shares or at the addresses (leading to a file that would have the server share the host's
// root, or listen on every interface) is moved aside, and what it leads to is neither read nor
// changed.
TEST_F(SmbManagerTest, linksPlantedAtTheServersFilesLeadNowhere)
{
    tool("smbd", 1, "smbd: not today");
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(root);
    const std::map<std::string, std::string> planted{{"shares.conf", "[evil]\n    path = /\n"},
                                                     {"addresses", "0.0.0.0\n"}};
    for (const auto& [name, content] : planted)
    {
        kt::write_text(outside / name, content);
        fs::create_symlink(outside / name, root / name);
    }
    EXPECT_THAT(error_of([&] { manager.create_share("share-1", shared.string(), "root"); }),
                HasSubstr("the SMB server did not start: smbd: not today"));
    EXPECT_EQ(configured(root, "interfaces"), "127.0.0.1");
    EXPECT_FALSE(fs::is_symlink(root / "shares.conf"));
    EXPECT_EQ(kt::read_text(root / "shares.conf"), "");
    for (const auto& [name, content] : planted)
        EXPECT_EQ(kt::read_text(outside / name), content) << name;
}
// A share that cannot be listed lets go of the folder it held, also when taking it out of the list
// fails too (a full disk, say): no user's folder stays held for a share that is none.
TEST_F(SmbManagerTest, aShareThatCannotBeListedHoldsNoFolder)
{
    kt::ReplacedSingleton<FileOps, kt::MockFileOps> file_ops;
    ON_CALL(*file_ops,
            write_transactionally(testing::Matcher<const fs::path&>(root / "shares.conf"), _))
        .WillByDefault(testing::Throw(std::runtime_error{"no space left on the device"}));
    EXPECT_EQ(error_of([&] { manager.create_share("share-1", shared.string(), "root"); }),
              "failed creating SMB share for \"" + shared.string() +
                  "\": no space left on the device");
    EXPECT_FALSE(fs::exists(held_folders_place(root)));
    EXPECT_TRUE(tools->started.empty()) << "no server for a share that is none";
}

// The manager waits for the server's end: a server that ends while shares exist is started again
// at once, with a warning; one that cannot be is an error that tells the user what to do, and
// the next share asked for starts it; the end that the last share's removal makes brings nothing
// back. The server here is a listener that the scripted tool leaves running on its own, as the
// real one does.
TEST_F(SmbManagerTest, aServerThatEndsWhileSharingIsStartedAgainAtOnce)
{
    const auto logger = std::make_shared<kt::CapturingLogger>();
    mpl::set_logger(logger);
    kt::write_text(
        tools->folder / "smbd",
        "#!/bin/sh\n"
        "[ -e \"$0.fails\" ] && { echo 'smbd: not again' >&2; exit 1; }\n"
        "root=$(dirname \"$3\")\n"
        "port=$(sed -n 's/^    smb ports = //p' \"$3\")\n"
        "setsid /usr/bin/python3 -c '\n"
        "import os, socket, sys\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
        "open(sys.argv[2], \"w\").write(str(os.getpid()))\n"
        "s.listen(8)\n"
        "while True: s.accept()[0].close()\n"
        "' \"$port\" \"$root/run/smbd.pid\" smbd -s \"$3\" </dev/null >/dev/null 2>&1 &\n");
    fs::permissions(tools->folder / "smbd", fs::perms{0755});
    const auto port = kt::free_loopback_port();
    {
        const SmbManager served{SmbServerConfig{root, "127.0.0.1", port, ""}};
        served.create_share("share-1", shared.string(), "root");
        const auto ended = [&](bool fails)
        {
            const auto before = kt::share_server_pid(root);
            ASSERT_TRUE(before);
            if (fails)
                kt::write_text(tools->folder / "smbd.fails", "");
            ASSERT_EQ(::kill(*before, SIGKILL), 0);
            if (fails)
                EXPECT_TRUE(kt::eventually(
                    [&]
                    {
                        return logger->contains(mpl::Level::error, "smb-mount-handler",
                                                "native mounts are not served until it is: "
                                                "unmount and mount them again");
                    }));
            else
                EXPECT_TRUE(kt::eventually(
                    [&]
                    {
                        const auto now = kt::share_server_pid(root);
                        return now && *now != *before && served.port() == port;
                    }));
        };
        ended(false);
        EXPECT_TRUE(logger->contains(mpl::Level::warning, "smb-mount-handler",
                                     "ended while serving native mounts; starting it again"));
        EXPECT_TRUE(served.share_exists("share-1"));

        ended(true);
        fs::remove(tools->folder / "smbd.fails");
        served.create_share("share-1", shared.string(), "root");
        EXPECT_TRUE(kt::share_server_pid(root));

        served.remove_share("share-1");
        EXPECT_TRUE(kt::eventually([&] { return !kt::share_server_pid(root); }));
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(kt::share_server_pid(root)) << "the last share's end is no server's end";
    }
    mpl::set_logger(nullptr);
    kt::end_share_server(root);
}
} // namespace
