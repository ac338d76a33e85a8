#include "support/sshd_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestrovia::test
{
namespace
{
std::string ssh_output(const SshdServer& sshd, const std::string& command)
{
    const auto out = sshd.directory() / "ssh-client.out";
    std::filesystem::remove(out);
    const int rc =
        run_program({"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                     "LogLevel=ERROR", "-i", sshd.client_private_key_file().string(), "-p",
                     std::to_string(sshd.port()), sshd.user() + "@" + sshd.host(), command},
                    out);
    std::ifstream in{out};
    std::stringstream text;
    text << in.rdbuf();
    return std::to_string(rc) + ":" + text.str();
}

TEST(SshdServer, serves_its_authorized_key_and_restarts_on_the_same_port_with_a_new_host_key)
{
    SshdServer sshd;
    EXPECT_EQ(ssh_output(sshd, "echo hello"), "0:hello\n") << sshd.log();

    const auto port = sshd.port();
    const auto old_key = sshd.host_public_key();
    sshd.restart(/*new_host_key=*/true);
    EXPECT_EQ(sshd.port(), port);
    EXPECT_NE(sshd.host_public_key(), old_key);
    EXPECT_EQ(ssh_output(sshd, "echo again"), "0:again\n") << sshd.log();

    sshd.stop();
    EXPECT_FALSE(sshd.running());
    EXPECT_NE(ssh_output(sshd, "true").substr(0, 2), "0:");
}
} // namespace
} // namespace kestrovia::test
