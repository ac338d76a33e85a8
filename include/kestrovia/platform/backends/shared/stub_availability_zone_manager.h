// The zones of a backend without zones: one zone, "zone1", always available, on 0.0.0.0/0, with
// no file.
#pragma once

#include <kestrovia/availability_zone_manager.h>

#include <string>

namespace kestrovia
{
class StubAvailabilityZone : public AvailabilityZone
{
public:
    StubAvailabilityZone();

    const std::string& get_name() const override;
    const Subnet& get_subnet() const override;
    bool is_available() const override;
    void set_available(bool new_available) override;

private:
    const std::string name;
    const Subnet subnet;
};

class StubAvailabilityZoneManager : public AvailabilityZoneManager
{
public:
    // The one zone, whatever the name.
    AvailabilityZone& get_zone(const std::string& name) override;
    const AvailabilityZone& get_zone(const std::string& name) const override;
    Zones get_zones() const override;
    MutableZones get_zones() override;
    std::string get_automatic_zone_name() const override;
    std::string get_default_zone_name() const override;

private:
    StubAvailabilityZone zone;
};
} // namespace kestrovia
