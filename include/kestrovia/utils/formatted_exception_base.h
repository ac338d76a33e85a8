// Exception base whose message is built with fmt; a failure while formatting never replaces the
// error being reported, it only changes the message.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kestrovia
{
namespace detail
{
template <typename... Args>
std::string format_exception_message(fmt::format_string<Args...> format, Args&&... args)
{
    const fmt::string_view view = format;
    const std::string_view format_text{view.data(), view.size()};
    try
    {
        return fmt::format(format, std::forward<Args>(args)...);
    }
    catch (const std::exception& e)
    {
        return fmt::format("[Error while formatting the exception string]\nFormat string: `{}`\n"
                           "Format error: `{}`",
                           format_text, e.what());
    }
    catch (...)
    {
        return fmt::format("[Error while formatting the exception string]\nFormat string: `{}`",
                           format_text);
    }
}
} // namespace detail

// The constructors are told apart by a defaulted template argument rather than a requires
// clause: clang cannot check such a clause on a constructor that a derived class inherits.
template <typename Base = std::runtime_error>
class FormattedExceptionBase : public Base
{
public:
    template <typename... Args, typename B = Base,
              std::enable_if_t<!std::is_same_v<B, std::system_error>, int> = 0>
    explicit FormattedExceptionBase(fmt::format_string<Args...> format, Args&&... args)
        : Base(detail::format_exception_message(format, std::forward<Args>(args)...))
    {
    }

    template <typename... Args, typename B = Base,
              std::enable_if_t<std::is_same_v<B, std::system_error>, int> = 0>
    FormattedExceptionBase(std::error_code code, fmt::format_string<Args...> format, Args&&... args)
        : Base(code, detail::format_exception_message(format, std::forward<Args>(args)...))
    {
    }
};
} // namespace kestrovia
