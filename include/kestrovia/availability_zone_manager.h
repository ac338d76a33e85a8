// The manager of the availability zones (a persisted one, or a stub with a single zone where
// zones are not supported), as far as instance records need it.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <string>

namespace kestrovia
{
class AvailabilityZoneManager : public DisabledCopyMove
{
public:
    virtual ~AvailabilityZoneManager() = default;

    // The zone that automatic placement uses now. Readers of instance records hold the manager
    // by constant reference and ask this of a record that names no zone.
    virtual std::string get_automatic_zone_name() const = 0;
};
} // namespace kestrovia
