// A persisted availability zone: its subnet and availability in "<zones dir>/<name>.json".
#pragma once

#include <kestrovia/availability_zone.h>
#include <kestrovia/platform/subnet_block_allocator.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
// Whether the subnet contains one of the others or lies inside one.
bool overlaps_any(const Subnet& subnet, const std::vector<Subnet>& others);

class BaseAvailabilityZone : public AvailabilityZone
{
public:
    struct Data
    {
        Subnet subnet;
        bool available;
    };

    // The zone as `stored` says (what its file holds, see read_file), or, when nothing is
    // stored, with the allocator's next block that overlaps none of `held_elsewhere`, available.
    // The file is written in either case.
    BaseAvailabilityZone(const std::string& name, const std::filesystem::path& zones_directory,
                         SubnetAllocator& subnet_allocator, const std::optional<Data>& stored,
                         const std::vector<Subnet>& held_elsewhere);
    // The zone as its file holds it; empty when there is no file, or when the file is not a zone's
    // JSON (which is logged). A subnet text that does not parse throws.
    static std::optional<Data> read_file(const std::string& name,
                                         const std::filesystem::path& file_path);
    static std::filesystem::path file_path_for(const std::string& name,
                                               const std::filesystem::path& zones_directory);

    const std::string& get_name() const override;
    const Subnet& get_subnet() const override;
    bool is_available() const override;
    // A failed write of the file is logged; the new availability stands in memory.
    void set_available(bool new_available) override;

private:
    void serialize() const;

    mutable std::recursive_mutex mutex;
    const std::filesystem::path file_path;
    const std::string name;
    Data data;
};
} // namespace kestrovia
