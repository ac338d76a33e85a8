#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>

namespace kestrovia
{
StubAvailabilityZone::StubAvailabilityZone() : name{"zone1"}, subnet{"0.0.0.0/0"} {}

const std::string& StubAvailabilityZone::get_name() const
{
    return name;
}

const Subnet& StubAvailabilityZone::get_subnet() const
{
    return subnet;
}

bool StubAvailabilityZone::is_available() const
{
    return true;
}

void StubAvailabilityZone::set_available(bool) {}

AvailabilityZone& StubAvailabilityZoneManager::get_zone(const std::string&)
{
    return zone;
}

const AvailabilityZone& StubAvailabilityZoneManager::get_zone(const std::string&) const
{
    return zone;
}

AvailabilityZoneManager::Zones StubAvailabilityZoneManager::get_zones() const
{
    return {zone};
}

AvailabilityZoneManager::MutableZones StubAvailabilityZoneManager::get_zones()
{
    return {zone};
}

std::string StubAvailabilityZoneManager::get_automatic_zone_name() const
{
    return zone.get_name();
}

std::string StubAvailabilityZoneManager::get_default_zone_name() const
{
    return zone.get_name();
}
} // namespace kestrovia
