// Whether a condition comes to hold within a generous time, asked again every `poll`: tests wait
// on what they can see, never on a fixed sleep, so that a busy machine only makes them slower.
#pragma once

#include <chrono>
#include <thread>

namespace kestrovia::test
{
template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::steady_clock::duration within = std::chrono::seconds{60},
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds{100})
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}
} // namespace kestrovia::test
