// One availability zone: a name, the IPv4 subnet its instances' networks are carved from, and
// whether the user has it available.
#pragma once

#include <kestrovia/subnet.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <string>

namespace kestrovia
{
class AvailabilityZone : private DisabledCopyMove
{
public:
    virtual ~AvailabilityZone() = default;

    // Neither changes after construction.
    virtual const std::string& get_name() const = 0;
    virtual const Subnet& get_subnet() const = 0;

    virtual bool is_available() const = 0;
    // Instances are not told here: the daemon's zone handler tells them.
    virtual void set_available(bool new_available) = 0;
};
} // namespace kestrovia
