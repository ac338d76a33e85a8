#include <kestrovia/streamdex/streamdex_index.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string_view>

namespace kestrovia
{
namespace json = boost::json;

StreamdexIndex StreamdexIndex::get_image_downloads(const QByteArray& index_json)
{
    const auto document = json::parse(
        std::string_view{index_json.constData(), static_cast<size_t>(index_json.size())});
    if (!document.is_object())
        throw std::runtime_error{"invalid index object"};

    for (const auto& [name, entry] : document.as_object().at("index").as_object())
    {
        if (member_or_default<std::string>(entry, "datatype", {}) != "image-downloads")
            continue;
        return {member_or_default<std::string>(entry, "path", {}),
                member_or_default<std::string>(entry, "updated", {})};
    }
    throw std::runtime_error{"no image-downloads entry found"};
}
} // namespace kestrovia
