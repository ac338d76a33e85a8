// The instance database ("kestroviad-vm-instances.json") as a damaged disk or a hand edit may
// leave it. Reading it must not fail (a file that does not parse is set aside, a record that
// does not read costs only itself), and the records it gave must survive the daemon's next
// write: written and read again, they are the same (metadata numbers as fuzz::same_json says).
#include "fuzz_input.h"
#include "scratch_file.h"

#include <kestrovia/daemon/instance_database.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>

#include <cstdlib>

using namespace kestrovia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& folder = fuzz::scratch();
    folder.clear();
    fuzz::write_file(folder / "data" / instance_db_name, fuzz::text_of(data, size));

    const StubAvailabilityZoneManager zones;
    const auto data_path = QString::fromStdString((folder / "data").string());
    const auto cache_path = QString::fromStdString((folder / "cache").string());
    const auto records = load_instance_db(data_path, cache_path, zones);

    write_instance_db(data_path, records);
    const auto again = load_instance_db(data_path, cache_path, zones);
    if (again.size() != records.size())
        std::abort();
    for (const auto& [name, specs] : records)
    {
        const auto found = again.find(name);
        if (found == again.end() || !fuzz::same_json(specs.metadata, found->second.metadata))
            std::abort();
        auto reread = found->second;
        reread.metadata = specs.metadata;
        if (reread != specs)
            std::abort();
    }
    return 0;
}
