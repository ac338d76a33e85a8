// The shell's log lines: through the GUI's logger once it is set up, dropped before (the tests
// that build shell pieces without one).
#pragma once

#include <kestrovia/client/gui/gui_logger.h>

#include <stdexcept>
#include <string>

namespace kestrovia::gui
{
inline void shell_log(LogLevel level, const std::string& message,
                      std::optional<std::string> error = std::nullopt,
                      std::optional<std::string> stack_trace = std::nullopt)
{
    try
    {
        logger().log({level, message, std::move(error), std::move(stack_trace)});
    }
    catch (const std::logic_error&)
    {
    }
}
} // namespace kestrovia::gui
