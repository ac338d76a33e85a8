#include <kestrovia/utils/fault_point.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kestrovia::utils
{
namespace
{
// How often the point armed with a pass ("name#3") has been passed in this process.
std::mutex passes_mutex;
int passes = 0;
} // namespace

bool fault_point_armed(std::string_view name)
{
    // Read at each point, so that a test may arm one in a process that has passed points before.
    const char* armed = std::getenv("KESTROVIA_FAULT_POINT");
    if (!armed)
        return false;
    const std::string_view point{armed};
    const auto hash = point.rfind('#');
    if (hash == std::string_view::npos)
        return name == point;
    if (name != point.substr(0, hash))
        return false;
    const int pass = std::atoi(std::string{point.substr(hash + 1)}.c_str());
    std::lock_guard lock{passes_mutex};
    return ++passes >= pass;
}

void fault_point(std::string_view name)
{
    if (fault_point_armed(name))
        std::raise(SIGKILL);
}
} // namespace kestrovia::utils
