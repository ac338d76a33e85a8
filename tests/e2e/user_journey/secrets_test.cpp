// What a user puts in an instance's first-boot data may hold passwords: it reaches the guest and
// nothing else. No log line of the daemon, no line the client prints at its most verbose and no
// file that other accounts of the host may read holds it, through a launch, an exec, a snapshot
// and a restore (which keeps the seed aside while it works).
#include "e2e/user_journey/journey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrovia::test::journey
{
namespace
{
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto secret_instance = "journey-secret";
constexpr auto first_boot_password = "Fb-pw-7c1e93d2";

// The files below `root` that hold `text` while other accounts may read them, with their modes.
// Disk images are larger than the limit and looked at by their mode alone.
std::vector<std::string> readable_files_holding(const fs::path& root, const std::string& text)
{
    constexpr std::uintmax_t read_limit = 16 * 1024 * 1024;
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator{root, error})
    {
        struct stat status
        {
        };
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_mode & 077) == 0)
            continue;
        if (static_cast<std::uintmax_t>(status.st_size) > read_limit ||
            read_text(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path().string() + " (mode " +
                            std::to_string(status.st_mode & 0777) + ")");
    }
    return found;
}
} // namespace

TEST_F(Journey, FirstBootDataReachesNoLogAndNoFileOthersMayRead)
{
    const auto user_data = world()->scratch / "first-boot.yaml";
    {
        std::ofstream file{user_data};
        file << "#bootquill-config\n"
             << "password: " << first_boot_password << "\n"
             << "chpasswd:\n  expire: false\n"
             << "write_files:\n  - path: /etc/secret.conf\n    permissions: '0600'\n"
             << "    content: \"token=" << first_boot_password << "\"\n";
    }

    std::vector<ProgramResult> steps;
    const auto step = [&steps](std::vector<std::string> arguments)
    {
        arguments.push_back("-vvvv");
        steps.push_back(client(arguments));
        return steps.back();
    };
    auto result = step({"launch", "default", "--name", secret_instance, "--memory", "512M",
                        "--bootquill", user_data.string(), "--timeout", readiness_timeout});
    ASSERT_EQ(result.exit_code, 0) << result.error << log_tail();
    result = step({"exec", secret_instance, "--", "true"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    result = step({"stop", secret_instance});
    ASSERT_EQ(result.exit_code, 0) << result.error << log_tail();
    result = step({"snapshot", secret_instance, "--name", "before"});
    ASSERT_EQ(result.exit_code, 0) << result.error << log_tail();
    result = step({"restore", std::string{secret_instance} + ".before", "--destructive"});
    EXPECT_EQ(result.exit_code, 0) << result.error << log_tail();

    const auto seed = daemon().storage() / "data" / "hcs" / "vault" / "instances" /
                      secret_instance / "bootquill-config.iso";
    struct stat status
    {
    };
    ASSERT_EQ(::stat(seed.c_str(), &status), 0) << seed;
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_THAT(readable_files_holding(daemon().folder(), first_boot_password), testing::IsEmpty());
    for (const auto& done : steps)
        EXPECT_THAT(done.error + done.output, Not(HasSubstr(first_boot_password)));
    EXPECT_THAT(daemon().log(), Not(HasSubstr(first_boot_password)));

    result = client({"delete", "--purge", secret_instance});
    EXPECT_EQ(result.exit_code, 0) << result.error;
}
} // namespace kestrovia::test::journey
