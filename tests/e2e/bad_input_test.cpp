// The kestrovia program against the real daemon with bad input: names and snapshot names longer
// than a host name, comments beyond their bound, sizes and names far too long, and lists of
// thousands of unknown instances. Each gets its exit code and one message per failed call with the
// real reason (never a protocol limit of the trailers, never a late failure), the daemon keeps
// running, and nothing is created.
#include "support/daemon_fixture.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/test_guest.h"

#include <kestrovia/rpc/error_list.h>
#include <kestrovia/utils/validation.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr auto keeper = "keeper";
constexpr std::size_t unknown_count = 3000;

// "n1" ... "nN", each followed by `suffix`.
std::vector<std::string> numbered(const std::string& command, std::size_t count,
                                  const std::string& suffix = "")
{
    std::vector<std::string> arguments{command};
    for (std::size_t i = 1; i <= count; ++i)
        arguments.push_back(fmt::format("n{}{}", i, suffix));
    return arguments;
}

// The report of a list of failures with one line per name in `format`: the first ones listed,
// the others counted.
std::string listed_report(const std::string& command, const std::string& format)
{
    std::string report = fmt::format("{} failed: The following errors occurred:\n", command);
    for (std::size_t i = 1; i <= max_listed_errors; ++i)
        report += fmt::format(fmt::runtime(format), fmt::format("n{}", i)) + "\n";
    return report + fmt::format("... and {} more\n", unknown_count - max_listed_errors);
}

const std::string size_reason = " is not a valid memory size - need a non-negative integer (in "
                                "base 10) or a decimal followed by K, M, or G (e.g. 1234B, "
                                "42MiB, 0.5G)";

class BadInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        index.emplace(server);
        daemon.emplace(guest_daemon_options(*index));
        write_guest_daemon_settings(*daemon, *index);
        daemon->start();
        const auto version = client({"version"});
        ASSERT_EQ(version.exit_code, 0) << version.error;

        // A stopped instance with one snapshot, for the snapshot, clone and settings cases;
        // created without booting it.
        create_instance(keeper);
        const auto snapshot = client({"snapshot", keeper, "--name", "s1"});
        ASSERT_EQ(snapshot.exit_code, 0) << snapshot.error;
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail(20000);
    }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments, {}, 300s);
    }

    void create_instance(const std::string& name)
    {
        const auto stub = daemon->stub(daemon->client_identity());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10min);
        auto stream = stub->create(&context);
        LaunchRequest request;
        request.set_instance_name(name);
        ASSERT_TRUE(stream->Write(request));
        stream->WritesDone();
        for (LaunchReply reply; stream->Read(&reply);)
        {
        }
        const auto status = stream->Finish();
        ASSERT_TRUE(status.ok()) << status.error_message();
    }

    // What the instances folder and the listings show: only the keeper and its snapshot.
    void expect_nothing_created()
    {
        const auto list = client({"list", "--format", "csv"});
        ASSERT_EQ(list.exit_code, 0) << list.error;
        std::vector<std::string> names;
        std::istringstream lines{list.output};
        std::string line;
        std::getline(lines, line); // the header
        while (std::getline(lines, line))
            names.push_back(line.substr(0, line.find(',')));
        EXPECT_THAT(names, ElementsAre(keeper));

        const auto snapshots = client({"list", "--snapshots", "--format", "csv"});
        ASSERT_EQ(snapshots.exit_code, 0) << snapshots.error;
        EXPECT_EQ(std::count(snapshots.output.begin(), snapshots.output.end(), '\n'), 2)
            << snapshots.output;
        EXPECT_NE(snapshots.output.find("keeper,s1,"), std::string::npos) << snapshots.output;

        std::vector<std::string> folders;
        for (const auto& entry :
             fs::directory_iterator{daemon->storage() / "data" / "hcs" / "vault" / "instances"})
            folders.push_back(entry.path().filename().string());
        EXPECT_THAT(folders, ElementsAre(keeper));
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
};

TEST_F(BadInput, GetsItsRealReasonOnceAndCreatesNothing)
{
    const std::string name64(utils::max_hostname_length + 1, 'a');
    const std::string name300(300, 'b');
    const std::string huge_name(100000, 'c');
    const std::string huge_size(100000, '1');
    const std::string comment(utils::max_snapshot_comment_length + 1, 'x');
    const auto invalid_name = [](const std::string& name)
    {
        return fmt::format("launch failed: Invalid arguments supplied\nInvalid instance name "
                           "supplied: {}\n",
                           name);
    };
    // A message about a name far too long keeps its start and its reason, within its bound.
    const auto bounded = [](const std::string& start, const std::string& end, std::size_t most)
    {
        return ::testing::Matcher<std::string>{::testing::AllOf(
            StartsWith(start), EndsWith(end), ::testing::SizeIs(::testing::Le(most)))};
    };

    struct Case
    {
        std::vector<std::string> arguments;
        int exit_code;
        ::testing::Matcher<std::string> error;
    };
    const std::vector<Case> cases{
        {{"launch", "--name", name64}, 2, invalid_name(name64)},
        {{"launch", "--name", name300}, 2, invalid_name(name300)},
        {{"launch", "--name", huge_name}, 2, invalid_name(huge_name)},
        {{"clone", keeper, "--name", name64},
         2,
         "clone failed: Invalid destination instance name: " + name64 + "\n"},
        {{"snapshot", keeper, "--name", name64},
         2,
         "snapshot failed: Invalid snapshot name: \"" + name64 + "\".\n"},
        {{"snapshot", keeper, "--name", huge_name},
         2,
         bounded("snapshot failed: Invalid snapshot name: \"ccc", "ccc\".\n",
                 max_status_message_size + 20)},
        {{"snapshot", keeper, "--name", "s2", "--comment", comment},
         2,
         fmt::format("snapshot failed: Snapshot comment too long: {} bytes, at most {} are "
                     "allowed.\n",
                     comment.size(), comment.size() - 1)},
        {{"set", "local.keeper.s1.name=" + name64},
         2,
         "set failed: Invalid setting 'local.keeper.s1.name=" + name64 +
             "': Invalid snapshot name.\n"},
        {{"set", "local.keeper.s1.comment=" + comment},
         2,
         fmt::format("set failed: Invalid setting 'local.keeper.s1.comment={}': Comment too long: "
                     "{} bytes, at most {} are allowed.\n",
                     comment, comment.size(), comment.size() - 1)},
        {{"set", "local.keeper.memory=" + huge_size},
         2,
         bounded("set failed: Invalid setting 'local.keeper.memory=111", "111" + size_reason + "\n",
                 max_status_message_size + 20)},
        {{"set", "client.primary-name=" + name64},
         1,
         "Invalid setting 'client.primary-name=" + name64 + "': Invalid hostname\n"},
        {numbered("info", unknown_count), 2,
         listed_report("info", "instance \"{}\" does not exist")},
        {numbered("delete", unknown_count), 2,
         listed_report("delete", "instance \"{}\" does not exist")},
        {numbered("stop", unknown_count), 2,
         listed_report("stop", "instance \"{}\" does not exist")},
        {numbered("recover", unknown_count), 2,
         listed_report("recover", "instance \"{}\" does not exist")},
        {numbered("umount", unknown_count, ":/x"), 2,
         listed_report("umount", "instance '{}' does not exist")},
        {{"info", huge_name},
         2,
         bounded("info failed: The following errors occurred:\ninstance \"ccc",
                 "ccc\" does not exist\n", 100 + max_error_line_length)},
        // exec asks twice (the folder mapping, then the SSH details) and reports each failure.
        {{"exec", "nosuch", "--", "ls"},
         2,
         "exec failed: The following errors occurred:\ninstance \"nosuch\" does not exist\n"
         "exec failed: The following errors occurred:\ninstance \"nosuch\" does not exist\n"},
    };
    for (const auto& [arguments, exit_code, error] : cases)
    {
        const auto what = fmt::format("{} {}", arguments[0], arguments[1].substr(0, 40));
        const auto run = client(arguments);
        EXPECT_EQ(run.exit_code, exit_code) << what << ": " << run.error.substr(0, 2000);
        EXPECT_THAT(run.error, error) << what;
    }

    // A start lists its refusals from a map, in no order: the first names, the rest counted.
    const auto start = client(numbered("start", unknown_count));
    EXPECT_EQ(start.exit_code, 2) << start.error.substr(0, 2000);
    EXPECT_TRUE(std::regex_match(
        start.error,
        std::regex{fmt::format("start failed: instance\\(s\\) missing \\(\\.\\.\\. and {} "
                               "more\\)\n(Instance 'n[0-9]+' does not exist\\.\n){{{}}}",
                               unknown_count - max_listed_errors, max_listed_errors)}))
        << start.error.substr(0, 2000);

    // A size far too long ends the client through its top-level handler, in one line.
    const auto memory = client({"launch", "--memory", huge_size});
    EXPECT_EQ(memory.exit_code, 1);
    EXPECT_TRUE(memory.error.ends_with(huge_size + size_reason + "\n")) << memory.error.size();
    EXPECT_EQ(std::count(memory.error.begin(), memory.error.end(), '\n'), 1);

    EXPECT_TRUE(daemon->running());
    expect_nothing_created();
}
} // namespace
} // namespace kestrovia::test
