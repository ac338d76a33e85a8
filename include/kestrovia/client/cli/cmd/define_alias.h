// Adds one alias to the user's alias dictionary, in the active context or in a given one (made
// when missing), and writes its scripts: "<context>.<alias>" always, and "<alias>" alone while no
// other context has an alias of that name. The first alias of an empty dictionary also prints how
// to put the scripts folder on the search path, unless it is there already. The active context
// is the same afterwards.
#pragma once

#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/return_code.h>
#include <kestrovia/utils/alias_definition.h>

#include <optional>
#include <ostream>
#include <string>

namespace kestrovia::cmd
{
// Ok once defined. CommandLineError, changing nothing, when the context already has the name
// (silently), and when a script cannot be written ("Error when creating script for alias: ..."
// on the error stream; the alias and any script already written are taken back).
ReturnCode define_alias(AliasDict& aliases, const std::string& alias,
                        const AliasDefinition& definition, std::ostream& cout, std::ostream& cerr,
                        const std::optional<std::string>& context = std::nullopt);
} // namespace kestrovia::cmd
