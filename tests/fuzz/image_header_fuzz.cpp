// An image file as a download or a user's local file may bring it: the header probe must name a
// format for any bytes, and the check of self-containment must refuse every qcow or qcow2 header
// that names another file, with DependentImageException and nothing else.
#include "fuzz_input.h"
#include "scratch_file.h"

#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>

#include <cstdlib>
#include <set>
#include <string>

using namespace kestrovia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto image = fuzz::scratch() / "image";
    const auto bytes = fuzz::text_of(data, size);
    fuzz::write_file(image, bytes);

    static const std::set<std::string> formats{"qcow2", "qcow", "vhdx", "vpc", "raw"};
    const auto format = backend::probe_image_format(image);
    if (!formats.contains(format))
        std::abort();

    bool refused = false;
    try
    {
        backend::check_self_contained_image(image);
    }
    catch (const backend::DependentImageException&)
    {
        refused = true;
    }

    // A header that names a backing file (a non-zero offset at byte 8) is always refused; only
    // the qcow formats can name another file at all.
    const auto names_backing_file =
        bytes.size() >= 16 && bytes.substr(8, 8).find_first_not_of('\0') != std::string_view::npos;
    const bool qcow = format == "qcow" || format == "qcow2";
    if ((qcow && names_backing_file && !refused) || (!qcow && refused))
        std::abort();
    return 0;
}
