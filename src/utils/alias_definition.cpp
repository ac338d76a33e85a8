#include <kestrovia/utils/alias_definition.h>

#include <fmt/format.h>

#include <stdexcept>

namespace json = boost::json;

namespace kestrovia
{
void validate_working_directory(std::string_view working_directory)
{
    if (working_directory != "map" && working_directory != "default")
        throw std::runtime_error{
            fmt::format("invalid working_directory string \"{}\"", working_directory)};
}

AliasDefinition tag_invoke(const json::value_to_tag<AliasDefinition>&, const json::value& value)
{
    const auto& object = value.as_object();

    std::string working_directory;
    if (const auto* member = object.if_contains("working-directory"); member && !member->is_null())
        working_directory = json::value_to<std::string>(*member);
    if (working_directory.empty())
        working_directory = "default";
    validate_working_directory(working_directory);

    return {json::value_to<std::string>(object.at("instance")),
            json::value_to<std::string>(object.at("command")), std::move(working_directory)};
}

void tag_invoke(const json::value_from_tag&, json::value& value, const AliasDefinition& alias)
{
    validate_working_directory(alias.working_directory);
    value = {{"instance", alias.instance},
             {"command", alias.command},
             {"working-directory", alias.working_directory}};
}
} // namespace kestrovia
