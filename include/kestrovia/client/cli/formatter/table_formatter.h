// Aligned columns for a terminal: one table per reply kind, detail blocks for info.
#pragma once

#include <kestrovia/client/cli/formatter/formatter.h>

namespace kestrovia
{
class TableFormatter final : public Formatter
{
public:
    std::string format(const ZonesReply& reply) const override;
    std::string format(const AliasDict& aliases) const override;
    std::string format(const VersionReply& reply, const std::string& client_version) const override;
    std::string format(const FindReply& reply) const override;
    std::string format(const NetworksReply& reply) const override;
    std::string format(const ListReply& reply) const override;
    std::string format(const InfoReply& reply) const override;
};
} // namespace kestrovia
