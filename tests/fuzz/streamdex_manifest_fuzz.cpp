// A streamdex products manifest, and the same manifest from a mirror, as the servers may send
// them: "official" alone, or "official\n%%\nmirror". The parser may refuse them only with
// GenericManifestException (EmptyManifestException among them); the entries it keeps must be the
// ones its mapper kept, each findable by its id.
#include "fuzz_input.h"

#include <kestrovia/streamdex/streamdex_manifest.h>

#include <cstdlib>

using namespace kestrovia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = fuzz::split_parts(fuzz::text_of(data, size), 2);
    const auto bytes = [](std::string_view part) {
        return QByteArray{part.data(), static_cast<qsizetype>(part.size())};
    };
    std::optional<QByteArray> mirror;
    if (parts.size() == 2)
        mirror = bytes(parts[1]);

    std::size_t offered = 0;
    // Keeps every second entry, so that dropping is exercised as well as keeping.
    const auto mapper = [&offered](VMImageInfo& info)
    {
        info.release_title += " (mapped)";
        return offered++ % 2 == 0;
    };
    try
    {
        const auto manifest =
            StreamdexManifest::fromJson(bytes(parts[0]), mirror, "https://host.invalid/", mapper);
        if (manifest->products.empty() || manifest->products.size() != (offered + 1) / 2)
            std::abort();
        for (const auto& product : manifest->products)
            if (!manifest->image_records.contains(product.id) ||
                !product.release_title.ends_with(" (mapped)"))
                std::abort();
    }
    catch (const GenericManifestException&)
    {
    }
    return 0;
}
