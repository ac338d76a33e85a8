// A TCP port on the loopback address that nothing used a moment ago, for a test's own server.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kestrovia::test
{
// Throws std::system_error when the host gives no port.
inline int free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind to a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}
} // namespace kestrovia::test
