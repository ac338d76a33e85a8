// A /24 of 127.0.0.0/8 picked at random, for the forwarded SSH ports of one test's instances:
// suites that run at once on this machine are unlikely to draw the same one.
#pragma once

#include <random>
#include <string>

namespace kestrovia::test
{
inline std::string random_loopback_pool()
{
    std::random_device seed;
    std::uniform_int_distribution<int> octet{100, 250};
    return "127." + std::to_string(octet(seed)) + "." + std::to_string(octet(seed)) + ".0/24";
}
} // namespace kestrovia::test
