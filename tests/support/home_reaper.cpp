#include "support/home_reaper.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace kestrovia::test
{
namespace
{
// Reads a line or the end of its input: a line means the teardown ran; an end without one means
// the test process is gone, and every process with the home in its environment is killed, again
// while killing finds more (a process forked meanwhile). grep's status is no guide: a process
// that ends while it reads makes it an error.
constexpr auto watcher_script = R"(trap '' HUP INT TERM PIPE
if IFS= read -r _; then exit 0; fi
for _ in 1 2 3 4 5 6 7 8 9 10; do
    found=$(grep -lxzF -e "HOME=$1" /proc/[0-9]*/environ 2>/dev/null)
    [ -n "$found" ] || exit 0
    for file in $found; do
        pid=${file#/proc/}
        kill -9 "${pid%/environ}" 2>/dev/null
    done
    sleep 0.2
done)";
} // namespace

HomeReaper::HomeReaper(const std::filesystem::path& home) : watched{home}
{
    // A socket rather than a pipe: telling a watcher that died already raises no SIGPIPE here.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error{errno, std::generic_category(), "socketpair"};

    // Everything the child needs is made before the fork: a forked child of a threaded process
    // may call only what is safe in a signal handler.
    std::string shell = "/bin/sh", option = "-c", script = watcher_script, name = "home-reaper",
                home_text = home.string();
    char* const argv[] = {shell.data(), option.data(),    script.data(),
                          name.data(),  home_text.data(), nullptr};
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* const envp[] = {path.data(), nullptr};
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t child = ::fork();
    if (child < 0)
    {
        const auto error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(null_fd);
        throw std::system_error{error, std::generic_category(), "fork"};
    }
    if (child == 0)
    {
        // A session of its own, and a grandchild that init adopts: out of the test's group and
        // out of its process tree.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        ::dup2(fds[0], STDIN_FILENO);
        if (null_fd >= 0)
        {
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    ::close(fds[0]);
    if (null_fd >= 0)
        ::close(null_fd);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    alive_fd = fds[1];
}

HomeReaper::~HomeReaper()
{
    // The teardown ran: the watcher ends without looking.
    [[maybe_unused]] const auto sent = ::send(alive_fd, "\n", 1, MSG_NOSIGNAL);
    ::close(alive_fd);
}
} // namespace kestrovia::test
