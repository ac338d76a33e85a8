// The client's output formats: one formatter per format name, each turning a complete daemon
// reply (or the alias dictionary) into the whole text that the command prints unchanged.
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
