// The edge between a function table and the Linux code behind it: callers of the tables expect
// result codes, never exceptions, so whatever escapes a call is logged and answered with the
// call's failure code.
#pragma once

#include <kestrovia/utils/top_catch_all.h>

#include <exception>
#include <string_view>

namespace kestrovia::hyperv
{
template <typename Result, typename Call>
Result answer_or(Result failure, std::string_view category, Call&& call) noexcept
{
    try
    {
        return call();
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
} // namespace kestrovia::hyperv
