// One user alias: the command line it runs and the instance it runs in, with whether the host's
// working directory is mapped into the instance. Its JSON form is the definition object of the
// alias file.
#pragma once

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace kestrovia
{
struct AliasDefinition
{
    std::string instance;
    std::string command;
    // "map" or "default".
    std::string working_directory;

    friend bool operator==(const AliasDefinition&, const AliasDefinition&) = default;
};

// Throws std::runtime_error "invalid working_directory string \"<value>\"" unless the value is
// exactly "map" or "default".
void validate_working_directory(std::string_view working_directory);

// Reads {"instance", "command", "working-directory"}; a missing, null or empty working directory
// reads as "default". Throws the JSON library's error for a value of the wrong shape, and the
// working-directory error above.
AliasDefinition tag_invoke(const boost::json::value_to_tag<AliasDefinition>&,
                           const boost::json::value& json);
// Validates the working directory first.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const AliasDefinition& alias);
} // namespace kestrovia
