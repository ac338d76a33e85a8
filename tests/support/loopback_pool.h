// A /24 of 127.0.0.0/8 for the forwarded SSH ports of one test's instances. Test programs run
// side by side, and two daemons that drew the same pool would give their first instances the same
// address and port; so a pool is taken only under a lock in a folder that all test programs of
// this machine share, and it stays this process's until the process ends.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace kestrovia::test
{
inline std::string random_loopback_pool()
{
    const std::filesystem::path locks{"/tmp/kestrovia-test-loopback-pools"};
    std::filesystem::create_directories(locks);
    std::random_device seed;
    std::uniform_int_distribution<int> octet{100, 250};
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const auto pool =
            "127." + std::to_string(octet(seed)) + "." + std::to_string(octet(seed)) + ".0/24";
        const auto lock = locks / (pool.substr(0, pool.size() - 3) + ".lock");
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        // The descriptor stays open on purpose: the lock goes with the process.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return pool;
        ::close(fd);
    }
    throw std::runtime_error{"no free loopback pool for the test's instances"};
}
} // namespace kestrovia::test
