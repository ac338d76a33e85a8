// The sftp_mountd program of this build, run as the daemon runs it: eight arguments, the key in
// "KEY", and "Connected" on its standard output once the folder is served.
//
//     SftpMountdProcess mountd{{host, port, user, source, target, "1000:-1,", "1000:-1,", "4"},
//                              key_text};
//     ASSERT_TRUE(mountd.wait_for_output("Connected", 120s)) << mountd.standard_error();
//     mountd.terminate();
//     EXPECT_EQ(mountd.wait_for_exit(30s), 0);
#pragma once

#include <QProcess>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia::test
{
class SftpMountdProcess
{
public:
    static std::string program();

    // Starts the program with the arguments and this test's environment, in which "KEY" holds
    // `key`, or is unset without one.
    SftpMountdProcess(const std::vector<std::string>& arguments, std::optional<std::string> key);
    // Kills the program if it still runs.
    ~SftpMountdProcess();
    SftpMountdProcess(const SftpMountdProcess&) = delete;
    SftpMountdProcess& operator=(const SftpMountdProcess&) = delete;

    // Whether the standard output holds the text within the time (or holds it already).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // The exit code, -1 for a crash, nothing when it still runs after the time.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    void terminate();
    long long pid() const;

    // Everything written so far.
    const std::string& standard_output();
    const std::string& standard_error();

private:
    void collect();

    QProcess process;
    std::string output;
    std::string errors;
};
} // namespace kestrovia::test
