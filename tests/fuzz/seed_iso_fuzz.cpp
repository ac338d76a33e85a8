// The seed image of an instance read back (a clone, an update of its first-boot data): any bytes
// are either refused with a runtime error or read as a list of files, which, written again and
// read, comes back the same.
#include "fuzz_input.h"
#include "scratch_file.h"

#include <kestrovia/platform/backends/shared/bootquill_iso.h>

#include <cstdlib>
#include <stdexcept>

using namespace kestrovia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto image = fuzz::scratch() / "seed.iso";
    fuzz::write_file(image, fuzz::text_of(data, size));

    BootquillIso seed;
    try
    {
        seed.load(image);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }

    std::string written;
    try
    {
        written = seed.to_bytes();
    }
    catch (const std::runtime_error&)
    {
        // A list that the writer's layout cannot hold (a name too long, too many files).
        return 0;
    }
    fuzz::write_file(image, written);
    BootquillIso again;
    again.load(image);
    if (again.files() != seed.files())
        std::abort();
    return 0;
}
