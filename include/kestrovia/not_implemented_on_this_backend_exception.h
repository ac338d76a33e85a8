// A feature that the active backend does not offer ("networks", "native mounts", "snapshots",
// "bridge creation", "clone").
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

namespace kestrovia
{
class NotImplementedOnThisBackendException : public std::runtime_error
{
public:
    explicit NotImplementedOnThisBackendException(std::string_view feature)
        : std::runtime_error{
              fmt::format("The {} feature is not implemented on this backend.", feature)}
    {
    }
};
} // namespace kestrovia
