// The kestrovia program started against a test daemon and left running, as a user leaves a
// command running in another terminal: its standard input empty, its output and error in files,
// signalled or waited for by the test, and killed when the object goes.
//
//     BackgroundClient stop{daemon, {"stop", "vm"}};
//     stop.kill(SIGINT);
//     EXPECT_EQ(stop.wait(30s), -1);
#pragma once

#include "support/daemon_fixture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovia::test
{
class BackgroundClient
{
public:
    BackgroundClient(const DaemonFixture& daemon, const std::vector<std::string>& arguments);
    ~BackgroundClient();
    BackgroundClient(const BackgroundClient&) = delete;
    BackgroundClient& operator=(const BackgroundClient&) = delete;

    // The exit code once it has ended (-1 when a signal ended it), nothing after the deadline.
    std::optional<int> wait(std::chrono::seconds deadline);
    // Whether it has not ended yet (it is not reaped).
    bool running() const;
    void kill(int signal = SIGKILL);
    std::string output() const { return read_text(streams / "out"); }
    std::string error() const { return read_text(streams / "err"); }

private:
    TempDir streams;
    pid_t pid{-1};
};
} // namespace kestrovia::test
