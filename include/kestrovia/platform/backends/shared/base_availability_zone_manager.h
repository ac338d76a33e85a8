// The three persisted availability zones ("zone1" to "zone3", in "<data dir>/zones") and the
// automatic zone, recorded in "<data dir>/az-manager.json".
//
// All zone files are read before any zone draws a fresh subnet (from the platform's zone range,
// blocks of /24 that the host does not use), so no two zones ever hold overlapping subnets. A
// broken file (a subnet that is not one) is kept as "<file>.corrupt", logged, and the zone starts
// afresh.
#pragma once

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/platform/backends/shared/base_availability_zone.h>
#include <kestrovia/platform/subnet_block_allocator.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kestrovia
{
class BaseAvailabilityZoneManager : public AvailabilityZoneManager
{
public:
    static constexpr std::array<const char*, 3> zone_names{"zone1", "zone2", "zone3"};

    // Reads or creates the zones (their subnets drawn from the platform's zone range in blocks of
    // prefix length 24, never two zones on overlapping subnets) and writes the manager file.
    explicit BaseAvailabilityZoneManager(const std::filesystem::path& data_dir);

    // The "automatic_zone" of the manager file; empty when it is missing or broken.
    static std::string load_file(const std::filesystem::path& file_path);

    AvailabilityZone& get_zone(const std::string& name) override;
    const AvailabilityZone& get_zone(const std::string& name) const override;
    Zones get_zones() const override;
    MutableZones get_zones() override;
    std::string get_automatic_zone_name() const override;
    std::string get_default_zone_name() const override;

private:
    void serialize() const;

    mutable std::recursive_mutex mutex;
    const std::filesystem::path file_path;
    SubnetAllocator subnet_allocator;
    std::array<std::unique_ptr<BaseAvailabilityZone>, zone_names.size()> zones;
    mutable std::size_t automatic_zone = 0;
    mutable std::shared_mutex automatic_zone_mutex;
};
} // namespace kestrovia
