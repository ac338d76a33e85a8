#include <kestrovia/utils/fault_point.h>

#include <csignal>
#include <cstdlib>

namespace kestrovia::utils
{
void fault_point(std::string_view name)
{
    // Read at each point, so that a test may arm one in a process that has passed points before.
    const char* armed = std::getenv("KESTROVIA_FAULT_POINT");
    if (!armed || name != armed)
        return;
    std::raise(SIGKILL);
}
} // namespace kestrovia::utils
