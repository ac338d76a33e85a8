#include <kestrovia/streamdex/vm_image_info.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/string_utils.h>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace kestrovia
{
namespace json = boost::json;

namespace
{
std::vector<std::string> aliases_from(const std::string& text)
{
    std::vector<std::string> aliases;
    for (const auto& piece : utils::split(text, ","))
    {
        auto alias = utils::trim(piece);
        if (!alias.empty())
            aliases.push_back(std::move(alias));
    }
    return aliases;
}
} // namespace

UnsupportedArchException::UnsupportedArchException(const std::string& arch)
    : std::runtime_error{fmt::format("Unsupported arch '{}'", arch)}
{
}

VMImageInfo tag_invoke(const json::value_to_tag<VMImageInfo>&, const json::value& json,
                       const ArchContext& context)
{
    // The architecture is looked at before anything else, so that an entry that is unusable here
    // is reported as unsupported however malformed its other members are.
    const auto& entry = json.as_object();
    const auto* items = entry.at("items").if_object();
    const auto* item = items ? items->if_contains(context.arch) : nullptr;
    if (!item)
        throw UnsupportedArchException{context.arch};

    VMImageInfo info;
    info.aliases = aliases_from(json::value_to<std::string>(entry.at("aliases")));
    info.os = json::value_to<std::string>(entry.at("os"));
    info.release = json::value_to<std::string>(entry.at("release"));
    info.release_title = json::value_to<std::string>(entry.at("release_title"));
    info.release_codename = json::value_to<std::string>(entry.at("release_codename"));
    info.supported = true;

    const auto& item_object = item->as_object();
    info.image_location = json::value_to<std::string>(item_object.at("image_location"));
    info.id = json::value_to<std::string>(item_object.at("id"));
    info.version = json::value_to<std::string>(item_object.at("version"));
    info.size = member_or_default<std::int64_t>(*item, "size", -1);
    info.verify = true;
    return info;
}

ImageInfoLookup map_entries_by_id_and_alias(const std::vector<VMImageInfo>& entries)
{
    ImageInfoLookup lookup;
    for (const auto& entry : entries)
    {
        lookup[entry.id] = &entry;
        for (const auto& alias : entry.aliases)
            lookup[alias] = &entry;
    }
    return lookup;
}
} // namespace kestrovia
