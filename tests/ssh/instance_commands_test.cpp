#include "mocks/mock_instance_commands.h"
#include "mocks/mock_ssh_session.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/utils.h>
#include <kestrovia/ssh/instance_commands.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace kestrovia;
using testing::_;
using testing::ElementsAre;
using testing::Return;
using testing::ReturnRef;

namespace fs = std::filesystem;

namespace
{
struct ScriptedProcess : testing::NiceMock<test::MockSSHProcess>
{
    std::string line;
};

std::unique_ptr<ScriptedProcess> process(int exit_code, std::string out, std::string err,
                                         const std::string& command)
{
    auto p = std::make_unique<ScriptedProcess>();
    p->line = command;
    ON_CALL(*p, exit_status(_)).WillByDefault(Return(exit_code));
    ON_CALL(*p, read_stdout()).WillByDefault(Return(out));
    ON_CALL(*p, read_stderr()).WillByDefault(Return(err));
    ON_CALL(*p, command()).WillByDefault(ReturnRef(p->line));
    return p;
}

SSHExecFailure failure_of(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const SSHExecFailure& e)
    {
        return e;
    }
    ADD_FAILURE() << "no SSHExecFailure";
    return SSHExecFailure{"", 0};
}

using ReplacedCommands = test::ReplacedSingleton<InstanceCommands, test::MockInstanceCommands>;

// Stands in for the instance: runs each command with the local /bin/sh, with a `sudo` that just
// runs its arguments and HOME in the test's folder.
class LocalInstance
{
public:
    LocalInstance()
    {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "home");
        std::ofstream{dir / "bin" / "sudo"} << "#!/bin/sh\nexec \"$@\"\n";
        fs::permissions(dir / "bin" / "sudo", fs::perms::owner_all);
        ON_CALL(*utils, run_over_ssh(_, _, _))
            .WillByDefault(
                [this](SSHSession&, const std::string& command, bool)
                {
                    commands.push_back(command);
                    return run(command);
                });
    }

    std::string run(const std::string& command) const
    {
        const auto line = "cd " + (dir / "home").string() +
                          " && export HOME=" + (dir / "home").string() +
                          " PATH=" + (dir / "bin").string() + ":/usr/bin:/bin; " + command;
        std::unique_ptr<FILE, int (*)(FILE*)> shell{popen(line.c_str(), "r"), pclose};
        std::string output;
        char buffer[512];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, shell.get())) > 0;)
            output.append(buffer, n);
        const auto status = pclose(shell.release());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw SSHExecFailure{"", WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        return output;
    }

    test::TempDir dir;
    ReplacedCommands utils;
    testing::NiceMock<test::MockSSHSession> session;
    std::vector<std::string> commands;
};
} // namespace

TEST(InstanceCommands, CollectsOutputOrTheFailureOfACommand)
{
    test::ScopedCapturingLogger logger;
    auto& utils = InstanceCommands::instance();

    auto ok = process(0, "  line one\nline two \n\n", "ignored", "true");
    EXPECT_EQ(utils.collect_ssh_output(*ok), "  line one\nline two");

    auto silent = process(2, "out", "", "false");
    const auto e = failure_of([&] { utils.collect_ssh_output(*silent); });
    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.exit_code, 2);
    EXPECT_TRUE(logger->contains(logging::Level::debug, "utils",
                                 "failed to run 'false', exit_code 2 (no stderr output)"));

    auto loud = process(1, "", "no such file\n", "ls /x");
    const auto f = failure_of([&] { utils.collect_ssh_output(*loud); });
    EXPECT_STREQ(f.what(), "no such file");
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_TRUE(logger->contains(logging::Level::debug, "utils",
                                 "failed to run 'ls /x', error message: 'no such file'"));

    auto hung = process(0, "", "", "sleep 9");
    EXPECT_CALL(*hung, exit_status(std::chrono::milliseconds{5000}))
        .WillOnce(testing::Throw(SSHException{"no exit status"}));
    EXPECT_THROW(utils.collect_ssh_output(*hung), SSHException);
}

TEST(InstanceCommands, RunsTheCommandOverTheSession)
{
    testing::StrictMock<test::MockSSHSession> session;
    EXPECT_CALL(session, exec("uname -r", true))
        .WillOnce([](const std::string& c, bool) { return process(0, "6.1.0\n", "", c); });
    EXPECT_EQ(InstanceCommands::instance().run_over_ssh(session, "uname -r", true), "6.1.0");
}

TEST(InstanceCommands, ResolvesTargetsThroughTheInstanceShell)
{
    ReplacedCommands utils;
    testing::NiceMock<test::MockSSHSession> session;
    std::vector<std::string> sent;
    ON_CALL(*utils, run_over_ssh(_, _, _))
        .WillByDefault(
            [&](SSHSession&, const std::string& c, bool)
            {
                sent.push_back(c);
                return std::string{"/resolved"};
            });

    EXPECT_EQ(utils::resolve_instance_path(session, "/srv/data"), "/srv/data");
    EXPECT_TRUE(sent.empty());
    utils::resolve_instance_path(session, "~/a b");
    utils::resolve_instance_path(session, "~");
    utils::resolve_instance_path(session, "work/$x");
    utils::resolve_instance_path(session, "");
    EXPECT_THAT(sent,
                ElementsAre("echo ~/a\\ b", "echo ~''", "echo $PWD/work/\\$x", "echo $PWD/''"));
}

// The scripts run in a real shell, with folder names that a shell would otherwise interpret.
TEST(InstanceCommands, PreparesAMountTargetLiterally)
{
    LocalInstance instance;
    const auto home = (instance.dir / "home").string();
    fs::create_directories(instance.dir / "home" / "has $dollar");

    const std::string target = "has $dollar/new 'dir'/`touch pwned`/*";
    const auto [directory, rest] = utils::split_at_existing_parent(instance.session, target);
    EXPECT_EQ(directory, home + "/has $dollar/");
    EXPECT_EQ(rest, "new 'dir'/`touch pwned`/*");

    utils::make_instance_dirs(instance.session, directory, rest);
    const auto created =
        instance.dir / "home" / "has $dollar" / "new 'dir'" / "`touch pwned`" / "*";
    EXPECT_TRUE(fs::is_directory(created));
    EXPECT_FALSE(fs::exists(instance.dir / "home" / "pwned"));

    utils::set_owner_in_instance(instance.session, directory, rest, 4321, 8765);
    for (const auto& path : {created.parent_path().parent_path(), created})
    {
        struct stat info
        {
        };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 4321u) << path;
        EXPECT_EQ(info.st_gid, 8765u) << path;
    }
    struct stat parent
    {
    };
    ASSERT_EQ(::stat((instance.dir / "home" / "has $dollar").c_str(), &parent), 0);
    EXPECT_EQ(parent.st_uid, ::geteuid()); // what existed keeps its owner
}

TEST(InstanceCommands, AnExistingTargetIsNeitherCreatedNorReowned)
{
    LocalInstance instance;
    fs::create_directories(instance.dir / "home" / "data");
    const auto [directory, rest] = utils::split_at_existing_parent(instance.session, "~/data");
    EXPECT_EQ(directory, (instance.dir / "home" / "data").string() + "/");
    EXPECT_EQ(rest, ".");

    const auto before = instance.commands.size();
    utils::make_instance_dirs(instance.session, directory, rest);
    utils::set_owner_in_instance(instance.session, directory, rest, 4321, 8765);
    EXPECT_EQ(instance.commands.size(), before);

    // Nothing of the path exists but the root.
    const auto [root, below] =
        utils::split_at_existing_parent(instance.session, "/nonexistent-folder/a");
    EXPECT_EQ(root, "/");
    EXPECT_EQ(below, "nonexistent-folder/a");
}
