// A start that failed, with the instance it was for.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrovia
{
class StartException : public std::runtime_error
{
public:
    StartException(const std::string& instance_name, const std::string& message)
        : std::runtime_error{message}, instance{instance_name}
    {
    }

    const std::string& name() const noexcept { return instance; }

private:
    std::string instance;
};
} // namespace kestrovia
