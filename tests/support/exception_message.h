// The message of the exception a call throws, for tests that compare whole error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kestrovia::test
{
// What the call threw as E, or "nothing thrown" when it returned (another exception escapes).
template <typename E = std::exception>
std::string message_of(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return e.what();
    }
    return "nothing thrown";
}
} // namespace kestrovia::test
