/*
 * Runs the client program as a child process that a test can signal, poll and wait for while it
 * does other work. The constructor spawns it through env, and pid is the state the other methods
 * share: a positive value means a child whose exit has not been collected. Once wait() returns a
 * code, running() is false, kill() does nothing and a second wait() throws; the destructor kills
 * and collects a child still held.
 */
#include "support/background_client.h"

#include "support/process_watch.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

extern char** environ;

using namespace std::chrono_literals;

namespace kestrovia::test
{
BackgroundClient::BackgroundClient(const DaemonFixture& daemon,
                                   const std::vector<std::string>& arguments)
{
    // env(1) puts the client's variables over this process's environment.
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& [name, value] : daemon.client_environment())
        argv.push_back(name + "=" + value);
    argv.push_back(client_program().string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    // The pointers aim into the strings of argv, so argv must not change between this loop and
    // posix_spawn.
    std::vector<char*> pointers;
    for (auto& text : argv)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (streams / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (streams / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int result =
        posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        throw std::system_error{result, std::generic_category(), "posix_spawn kestrovia"};
}

BackgroundClient::~BackgroundClient()
{
    if (pid > 0)
    {
        ::kill(pid, SIGKILL);
        child_exit_within(pid, 30s);
    }
}

std::optional<int> BackgroundClient::wait(std::chrono::seconds deadline)
{
    if (pid <= 0)
        throw std::logic_error{"the client has been waited for"};
    const auto code = child_exit_within(pid, deadline);
    // After an exit code the number may belong to another process, so it is dropped; after a
    // timeout it stays and wait() can be called again.
    if (code)
        pid = -1;
    return code;
}

bool BackgroundClient::running() const
{
    return pid > 0 && !process_gone(pid);
}

void BackgroundClient::kill(int signal)
{
    if (pid > 0)
        ::kill(pid, signal);
}
} // namespace kestrovia::test
