// A pipe for tests that stand in for a terminal's descriptors: both ends owned, and everything
// written to it read back once the writers are gone.
#pragma once

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>

namespace kestrovia::test
{
struct Pipe
{
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error{"pipe failed"};
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void close_read()
    {
        if (read_end >= 0)
            close(std::exchange(read_end, -1));
    }
    void close_write()
    {
        if (write_end >= 0)
            close(std::exchange(write_end, -1));
    }
    void write_all(const std::string& text)
    {
        for (std::size_t done = 0; done < text.size();)
        {
            const auto n = ::write(write_end, text.data() + done, text.size() - done);
            if (n <= 0)
                throw std::runtime_error{"pipe write failed"};
            done += static_cast<std::size_t>(n);
        }
    }
    // Everything until the writers are gone.
    std::string drain()
    {
        close_write();
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    int read_end{-1};
    int write_end{-1};
};
} // namespace kestrovia::test
