#include <kestrovia/utils/fault_point.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace kestrovia::utils
{
namespace
{
const std::string& armed_point()
{
    static const std::string name = []
    {
        const char* value = std::getenv("KESTROVIA_FAULT_POINT");
        return std::string{value ? value : ""};
    }();
    return name;
}
} // namespace

void fault_point(std::string_view name)
{
    const auto& armed = armed_point();
    if (armed.empty() || armed != name)
        return;
    std::raise(SIGKILL);
}
} // namespace kestrovia::utils
