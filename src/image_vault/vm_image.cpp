/*
 * Converts a VMImage to a JSON object and back; the vault records embed the result as their
 * "image" member. Both directions must agree on the member names and on the shape of the aliases.
 */
#include <kestrovia/image_vault/vm_image.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>

namespace json = boost::json;

namespace kestrovia
{
void tag_invoke(const json::value_from_tag&, json::value& value, const VMImage& image)
{
    // Each alias becomes an object of its own: "lts" is stored as {"alias": "lts"}, which the
    // reader unwraps again.
    json::array aliases;
    for (const auto& alias : image.aliases)
        aliases.push_back(json::object{{"alias", alias}});

    value = {{"path", image.path.string()},
             {"id", image.id},
             {"original_release", image.original_release},
             {"current_release", image.current_release},
             {"release_date", image.release_date},
             {"os", image.os},
             {"aliases", std::move(aliases)}};
}

VMImage tag_invoke(const json::value_to_tag<VMImage>&, const json::value& value)
{
    const auto& object = value.as_object();
    // For members that may be absent, with an empty string as default. "path", "id" and "aliases"
    // go through at() instead and throw when missing; an empty alias array is fine.
    const auto text_or_empty = [&value](const char* key)
    { return member_or_default<std::string>(value, key, {}); };

    VMImage image;
    image.path = json::value_to<std::string>(object.at("path"));
    image.id = json::value_to<std::string>(object.at("id"));
    image.original_release = text_or_empty("original_release");
    image.current_release = text_or_empty("current_release");
    image.release_date = text_or_empty("release_date");
    image.os = text_or_empty("os");
    for (const auto& entry : object.at("aliases").as_array())
        image.aliases.push_back(json::value_to<std::string>(entry.as_object().at("alias")));
    return image;
}
} // namespace kestrovia
