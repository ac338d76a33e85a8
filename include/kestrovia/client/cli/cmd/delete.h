// `delete`: deletes instances (recoverable until purged, unless purged at once) and snapshots
// (always purged, with the user's consent), then drops the aliases of purged instances and their
// scripts (Platform::remove_alias_script), as `purge` does. Both note beside the alias file what
// they may purge while they run, so that a run cut short leaves the next start of the client to
// drop those aliases (src/client/cli/cmd/purge_note.h).
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/return_code.h>

#include <google/protobuf/repeated_field.h>

#include <ostream>
#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
// After instances were purged: the aliases that ran in them leave the dictionary, which is saved
// at once, and their scripts are removed (a script that cannot be removed is reported and the
// others still are). CommandFail when the dictionary could not be saved (reported once, on its
// error stream): the instances are gone, but their aliases are still in the file.
ReturnCode remove_aliases_of_purged_instances(
    AliasDict& aliases, const google::protobuf::RepeatedPtrField<std::string>& purged_instances,
    std::ostream& cerr);

class Delete final : public Command
{
public:
    Delete(Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases);

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    bool ask_snapshot_purge_confirmation();
    std::string snapshot_purge_refusal_text() const;

    AliasDict aliases;
    DeleteRequest request;
    // The instances and the snapshots named, each followed by a blank, for the suggested
    // command lines.
    std::string instance_list_text;
    std::string snapshot_list_text;
};
} // namespace cmd
} // namespace kestrovia
