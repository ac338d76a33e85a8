// An image records file ("kestroviad-image-records.json" or the instances' one) as a damaged
// disk or a hand edit may leave it. Reading it must not fail (a file that does not parse is set
// aside, a record that does not read is left out), and the records it gave must survive the
// vault's next write: written and read again, they are the same.
#include "fuzz_input.h"
#include "scratch_file.h"

#include <kestrovia/image_vault/vault_record.h>

#include <cstdlib>

using namespace kestrovia;

namespace
{
// The stored clock counts in 100 ns: a time read as "now" comes back at that resolution.
bool same(const VaultRecord& a, const VaultRecord& b)
{
    return a.image == b.image && a.query == b.query &&
           to_record_clock(a.last_accessed) == to_record_clock(b.last_accessed);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& folder = fuzz::scratch();
    folder.clear();
    const auto file = folder / image_records_file_name;
    fuzz::write_file(file, fuzz::text_of(data, size));

    const auto records = load_records(file);
    write_records(records, file);
    const auto again = load_records(file);
    if (again.size() != records.size())
        std::abort();
    for (const auto& [key, record] : records)
    {
        const auto found = again.find(key);
        if (found == again.end() || !same(record, found->second))
            std::abort();
    }
    return 0;
}
