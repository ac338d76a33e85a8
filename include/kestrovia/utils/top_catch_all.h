// For steps that must not end the program (destructors, rollbacks, quit handlers): whatever the
// step throws is logged at level error under the caller's category and goes no further.
#pragma once

#include <kestrovia/logging/log.h>

#include <exception>
#include <string_view>
#include <utility>

namespace kestrovia
{
// "Caught an unhandled exception: {}" with the exception's message. Never throws.
void log_unhandled_exception(std::string_view category, const std::exception& e) noexcept;
// "Caught an unknown exception". Never throws.
void log_unknown_exception(std::string_view category) noexcept;

template <typename Step>
void top_catch_all(std::string_view category, Step&& step) noexcept
{
    try
    {
        std::forward<Step>(step)();
    }
    catch (const std::exception& e)
    {
        log_unhandled_exception(category, e);
    }
    catch (...)
    {
        log_unknown_exception(category);
    }
}

// The function's result, or `failure` when it throws (logged as top_catch_all does).
template <typename Result, typename Function, typename... Args>
Result call_guarded(std::string_view category, Result failure, Function&& function,
                    Args&&... args) noexcept
{
    try
    {
        return std::forward<Function>(function)(std::forward<Args>(args)...);
    }
    catch (const std::exception& e)
    {
        log_unhandled_exception(category, e);
    }
    catch (...)
    {
        log_unknown_exception(category);
    }
    return failure;
}

// The same, under the name the compute-service code uses.
template <typename Step>
void guarded_call(std::string_view category, Step&& step) noexcept
{
    top_catch_all(category, std::forward<Step>(step));
}
} // namespace kestrovia
