// What the daemon draws instance names from, and how it picks a name that no instance bears.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <stdexcept>
#include <string>

namespace kestrovia
{
class NameGenerator : public DisabledCopyMove
{
public:
    virtual ~NameGenerator() = default;
    virtual std::string make_name() = 0;
};

// The requested name when there is one (even if taken: the request's own checks deal with that);
// otherwise the first of up to 100 generated names that no instance in `instances` bears.
// `instances` is any table keyed by instance name that answers contains().
template <typename InstanceTable>
std::string generate_unique_instance_name(const std::string& requested_name,
                                          NameGenerator& generator, const InstanceTable& instances)
{
    if (!requested_name.empty())
        return requested_name;

    constexpr int max_attempts = 100;
    for (int attempt = 0; attempt < max_attempts; ++attempt)
    {
        auto name = generator.make_name();
        if (!instances.contains(name))
            return name;
    }
    throw std::runtime_error("unable to generate a unique name");
}
} // namespace kestrovia
