// The one owner of a POSIX file descriptor: closed when the owner goes, moved but never copied.
// -1 means "no descriptor".
#pragma once

#include <unistd.h>
#include <utility>

namespace kestrovia::utils
{
class UniqueFd
{
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd{fd} {}
    UniqueFd(UniqueFd&& other) noexcept : fd{std::exchange(other.fd, -1)} {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd; }
    explicit operator bool() const noexcept { return fd >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd, -1); }

    void reset(int replacement = -1) noexcept
    {
        if (fd >= 0)
            ::close(fd);
        fd = replacement;
    }

private:
    int fd{-1};
};
} // namespace kestrovia::utils
