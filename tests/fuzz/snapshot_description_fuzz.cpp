// A snapshot's description file ("0001.snapshot.json") as a damaged disk or a hand edit may leave
// it, read as an instance reads its snapshots when it is loaded. A file that does not describe a
// snapshot is refused with a runtime error; one that does reads the same again after the read
// has rewritten it (as it does for an older layout).
#include "fuzz_input.h"
#include "mocks/mock_virtual_machine.h"
#include "scratch_file.h"

#include <kestrovia/platform/backends/shared/base_snapshot.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>

#include <cstdlib>
#include <stdexcept>

using namespace kestrovia;

namespace
{
class FileSnapshot : public BaseSnapshot
{
public:
    using BaseSnapshot::BaseSnapshot;

private:
    void capture_impl() override {}
    void erase_impl() override {}
    void apply_impl() override {}
};

bool same(const Snapshot& a, const Snapshot& b)
{
    return a.get_index() == b.get_index() && a.get_name() == b.get_name() &&
           a.get_comment() == b.get_comment() &&
           a.get_bootquill_instance_id() == b.get_bootquill_instance_id() &&
           a.get_creation_timestamp() == b.get_creation_timestamp() &&
           a.get_num_cores() == b.get_num_cores() && a.get_mem_size() == b.get_mem_size() &&
           a.get_disk_space() == b.get_disk_space() &&
           a.get_extra_interfaces() == b.get_extra_interfaces() && a.get_state() == b.get_state() &&
           a.get_mounts() == b.get_mounts() && fuzz::same_json(a.get_metadata(), b.get_metadata());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& folder = fuzz::scratch();
    folder.clear();
    const auto file = folder / BaseSnapshot::derive_snapshot_filename(1);
    fuzz::write_file(file, fuzz::text_of(data, size));

    testing::NiceMock<test::MockVirtualMachine> vm{"fuzzed"};
    ON_CALL(vm, instance_directory)
        .WillByDefault(testing::Return(QDir{QString::fromStdString(folder.path().string())}));
    VirtualMachineDescription description;
    description.vm_name = "fuzzed";
    description.extra_interfaces = {{"br0", "52:54:00:00:00:01", true}};

    const auto filename = QString::fromStdString(file.string());
    std::unique_ptr<FileSnapshot> snapshot;
    try
    {
        snapshot = std::make_unique<FileSnapshot>(filename, vm, description);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }

    const FileSnapshot again{filename, vm, description};
    if (!same(*snapshot, again))
        std::abort();
    return 0;
}
