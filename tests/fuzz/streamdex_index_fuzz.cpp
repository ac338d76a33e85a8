// The streamdex index ("streams/v1/index.json") as an image server, or whoever stands between it
// and the host, may send it. The parser may refuse a document only with its runtime errors and
// the JSON library's errors.
#include "fuzz_input.h"

#include <kestrovia/streamdex/streamdex_index.h>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = kestrovia::fuzz::text_of(data, size);
    try
    {
        kestrovia::StreamdexIndex::get_image_downloads(
            QByteArray{text.data(), static_cast<qsizetype>(text.size())});
    }
    catch (const std::runtime_error&)
    {
    }
    catch (const std::logic_error&)
    {
        // Boost.JSON reports a member of the wrong kind or a missing key as a logic error.
    }
    return 0;
}
