// Ends what a test left running when the test process itself ends without its teardown (a crash,
// a time-out's SIGKILL): every process whose environment carries a given home, the way a daemon
// fixture marks its daemon and all the daemon started, detached emulators included.
#pragma once

#include <filesystem>

namespace kestrovia::test
{
// A watcher process outside the test's process tree and session, so that whatever ends the test
// (a signal to its group, a runner killing its children) leaves the watcher to do its work. It
// waits on a pipe that only this process holds open: the kernel closes it however the process
// ends. Destroying the reaper (the teardown ran) lets the watcher go without doing anything.
class HomeReaper
{
public:
    explicit HomeReaper(const std::filesystem::path& home);
    ~HomeReaper();
    HomeReaper(const HomeReaper&) = delete;
    HomeReaper& operator=(const HomeReaper&) = delete;

    const std::filesystem::path& home() const noexcept { return watched; }

private:
    std::filesystem::path watched;
    int alive_fd{-1};
};
} // namespace kestrovia::test
