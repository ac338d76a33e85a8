// The one YAML writer of the system: every first-boot document of a seed and the client's YAML
// output pass through it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace kestrovia::utils
{
// A scalar node that stands for the text itself. The loader gives every quoted scalar this mark
// (the tag "!"); builders give it to names, identifiers and addresses, so that an instance named
// "yes" or "off" is never read back as a boolean.
YAML::Node text_node(const std::string& text);

// Whether YAML 1.1 would resolve the plain scalar to a boolean, a null, a number or a date.
bool reads_as_non_text(const std::string& text);

// The node as block-style YAML with an indentation of two, ending in one line feed. A scalar is
// written in double quotes when it holds a colon, when it is "0" followed by decimal digits only
// (0755), or when it is a text node that would read as something else than text; otherwise it
// is written as the library writes it. A null node is written as "~". Throws std::runtime_error
// "Failed to emit YAML: {}" when the library's emitter reports an error.
std::string emit_yaml(const YAML::Node& node);

// "#bootquill-config", a line feed, then emit_yaml of the node: every document written into a
// seed has this form.
std::string emit_bootquill_config(const YAML::Node& node);
} // namespace kestrovia::utils
