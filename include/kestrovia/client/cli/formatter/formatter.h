// The client's output formats: one formatter per format name, each turning a complete daemon
// reply (or the alias dictionary) into the whole text that the command prints unchanged.
// Formatters hold nothing and never print. The machine-readable outputs read back as the data they
// stand for: CSV quotes a field that holds a comma, a quote or a line break (quotes doubled), and
// YAML marks every text of a reply with utils::text_node, so "yes", "0755" or "24.10" stay texts.
//
// tests/client/cli/formatter/golden/ holds every format over every reply kind
// (KESTROVIA_UPDATE_GOLDEN=1 rewrites it), and parse_outputs.py there reads the outputs back with
// Python's json, yaml and csv modules.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <string>

namespace kestrovia
{
class AliasDict;

class Formatter : public DisabledCopyMove
{
public:
    virtual ~Formatter() = default;

    virtual std::string format(const ZonesReply& reply) const = 0;
    virtual std::string format(const AliasDict& aliases) const = 0;
    virtual std::string format(const VersionReply& reply,
                               const std::string& client_version) const = 0;
    virtual std::string format(const FindReply& reply) const = 0;
    virtual std::string format(const NetworksReply& reply) const = 0;
    virtual std::string format(const ListReply& reply) const = 0;
    virtual std::string format(const InfoReply& reply) const = 0;

protected:
    Formatter() = default;
};

// The formatter registered under exactly this name ("table", "json", "csv" or "yaml"; the
// comparison is byte-wise, so "CSV" finds nothing), or null. The registry owns the formatters for
// the whole life of the process.
Formatter* formatter_from_name(const std::string& name);
inline Formatter* formatter_for(const std::string& name)
{
    return formatter_from_name(name);
}
} // namespace kestrovia
