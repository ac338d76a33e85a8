// The zone files as a damaged disk or a hand edit may leave them: "az-manager.json", then the
// files of zone1 to zone3, separated by lines of "%%" (a part left out is a missing file). The
// manager must start from anything (a broken file is logged and rewritten) except a zone file
// whose subnet text is no subnet, which fails the start with the subnet parser's error; its zones
// must never hold overlapping subnets, and what it wrote must read back as the same zones.
#include "fuzz_input.h"
#include "scratch_file.h"

#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>
#include <kestrovia/platform/platform.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

using namespace kestrovia;

namespace
{
// The host uses no subnet, so that the zones come out the same on every machine.
class QuietHost : public platform::Platform
{
public:
    using Platform::Platform;
    bool subnet_used_locally(const Subnet&) const override { return false; }
};

struct ZoneState
{
    std::string name;
    Subnet subnet;
    bool available;
    bool operator==(const ZoneState&) const = default;
};

std::vector<ZoneState> state_of(const BaseAvailabilityZoneManager& manager)
{
    std::vector<ZoneState> state;
    for (const auto& zone : manager.get_zones())
        state.push_back(
            {zone.get().get_name(), zone.get().get_subnet(), zone.get().is_available()});
    return state;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::Platform::replace<QuietHost>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& folder = fuzz::scratch();
    folder.clear();
    const auto parts = fuzz::split_parts(fuzz::text_of(data, size), 4);
    for (std::size_t i = 0; i < parts.size(); ++i)
        fuzz::write_file(
            i == 0 ? folder / "az-manager.json"
                   : folder.path() / "zones" /
                         (std::string{BaseAvailabilityZoneManager::zone_names[i - 1]} + ".json"),
            parts[i]);

    std::optional<BaseAvailabilityZoneManager> started;
    try
    {
        started.emplace(folder.path());
    }
    catch (const std::logic_error&)
    {
        // Subnet::PrefixLengthOutOfRange and the parser's invalid arguments are logic errors.
        return 0;
    }
    const auto& manager = *started;
    const auto zones = state_of(manager);
    for (std::size_t i = 0; i < zones.size(); ++i)
        for (std::size_t j = i + 1; j < zones.size(); ++j)
            if (zones[i].subnet.contains(zones[j].subnet) ||
                zones[j].subnet.contains(zones[i].subnet))
                std::abort();

    const BaseAvailabilityZoneManager again{folder.path()};
    if (state_of(again) != zones ||
        again.get_automatic_zone_name() != manager.get_automatic_zone_name())
        std::abort();
    return 0;
}
