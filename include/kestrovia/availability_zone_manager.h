// The manager of the availability zones: a persisted one with three zones, or a stub with a single
// zone where the backend has no zones.
#pragma once

#include <kestrovia/availability_zone.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/formatted_exception_base.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia
{
class AvailabilityZoneNotFound : public FormattedExceptionBase<std::runtime_error>
{
public:
    explicit AvailabilityZoneNotFound(const std::string& name)
        : FormattedExceptionBase{"no AZ with name {:?} found", name}
    {
    }
};

class NoAvailabilityZoneAvailable : public std::runtime_error
{
public:
    NoAvailabilityZoneAvailable() : std::runtime_error{"no AZ is available"} {}
};

class AvailabilityZoneManager : private DisabledCopyMove
{
public:
    using Zones = std::vector<std::reference_wrapper<const AvailabilityZone>>;
    using MutableZones = std::vector<std::reference_wrapper<AvailabilityZone>>;

    virtual ~AvailabilityZoneManager() = default;

    // The zone of that name (AvailabilityZoneNotFound when there is none).
    virtual AvailabilityZone& get_zone(const std::string& name) = 0;
    virtual const AvailabilityZone& get_zone(const std::string& name) const = 0;
    // All zones, in their fixed order.
    virtual Zones get_zones() const = 0;
    virtual MutableZones get_zones() = 0;
    // The first available zone, which becomes the automatic one (and is recorded as such);
    // NoAvailabilityZoneAvailable when every zone is unavailable. Readers of instance records
    // hold the manager by constant reference and ask this of a record that names no zone.
    virtual std::string get_automatic_zone_name() const = 0;
    // The first zone, whatever its availability.
    virtual std::string get_default_zone_name() const = 0;
};
} // namespace kestrovia
