#include "purge_note.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/delete.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/common/prompter.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/platform/platform.h>

#include <QCommandLineOption>
#include <fmt/format.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

namespace kestrovia
{
namespace
{
const std::string snapshots_are_purged =
    "Snapshots can only be purged (after deletion, they cannot be recovered)";

bool matches(const std::string& answer, const char* pattern)
{
    return std::regex_match(answer, std::regex{pattern, std::regex::icase});
}
} // namespace

ReturnCode cmd::remove_aliases_of_purged_instances(
    AliasDict& aliases, const google::protobuf::RepeatedPtrField<std::string>& purged_instances,
    std::ostream& cerr)
{
    const auto& platform = platform::Platform::instance();
    for (const auto& instance : purged_instances)
    {
        for (const auto& [context, alias] : aliases.remove_aliases_for_instance(instance))
        {
            try
            {
                platform.remove_alias_script(context + "." + alias);
                if (!aliases.find_alias(alias))
                    platform.remove_alias_script(alias);
            }
            catch (const std::runtime_error& e)
            {
                cerr << fmt::format("Warning: '{}' when removing alias script for {}.{}\n",
                                    e.what(), context, alias);
            }
        }
    }
    return aliases.save_changes() ? ReturnCode::Ok : ReturnCode::CommandFail;
}

cmd::Delete::Delete(Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
    : Command{stub, term}, aliases{aliases}
{
}

std::string cmd::Delete::name() const
{
    return "delete";
}

QString cmd::Delete::short_help() const
{
    return QStringLiteral("Delete instances and snapshots");
}

QString cmd::Delete::description() const
{
    return QStringLiteral(
        "Delete instances and snapshots (in stopped instances). Instances can be purged "
        "immediately or later on,\nwith the \"purge\" command. Until they are purged, instances "
        "can be recovered\nwith the \"recover\" command. Snapshots cannot be recovered after "
        "deletion and must be purged at once.");
}

ParseCode cmd::Delete::parse_args(ArgParser* parser)
{
    request.Clear();
    instance_list_text.clear();
    snapshot_list_text.clear();
    parser->addPositionalArgument(
        QStringLiteral("name"), QStringLiteral("Names of instances and snapshots to delete"),
        QStringLiteral("<instance>[.snapshot] [<instance>[.snapshot] ...]"));
    const QCommandLineOption all{QStringLiteral("all"),
                                 QStringLiteral("Delete all instances and snapshots")};
    const QCommandLineOption purge{
        {QStringLiteral("p"), QStringLiteral("purge")},
        QStringLiteral("Permanently delete specified instances and snapshots immediately")};
    parser->addOptions({all, purge});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    if (const auto code = check_for_name_and_all_option_conflict(parser, cerr);
        code != ParseCode::Ok)
        return code;

    request.set_purge(parser->isSet(purge));
    request.set_verbosity_level(parser->verbosityLevel());

    for (auto& pair : parse_instance_snapshot_pairs(parser))
    {
        if (pair.has_snapshot_name())
            snapshot_list_text += fmt::format("{}.{} ", pair.instance_name(), pair.snapshot_name());
        else
            instance_list_text += fmt::format("{} ", pair.instance_name());
        *request.add_instance_snapshot_pairs() = std::move(pair);
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Delete::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // The instances it may purge: those named whole, or every one when none is named.
    std::optional<PurgeNote> note;
    if (request.purge())
    {
        std::vector<std::string> instances;
        for (const auto& pair : request.instance_snapshot_pairs())
            if (!pair.has_snapshot_name())
                instances.push_back(pair.instance_name());
        if (request.instance_snapshot_pairs().empty() || !instances.empty())
            note.emplace(aliases, instances, cerr);
    }

    return dispatch(
        &Rpc::StubInterface::delet, request,
        [this, &note](const DeleteReply& reply)
        {
            const auto code =
                remove_aliases_of_purged_instances(aliases, reply.purged_instances(), cerr);
            if (code == ReturnCode::Ok && note)
                note->settled();
            return code;
        },
        [this](const grpc::Status& status)
        {
            const auto details = status.error_code() == grpc::StatusCode::FAILED_PRECONDITION
                                     ? "Use --purge to forcefully delete it."
                                     : "";
            return standard_failure_handler_for(name(), cerr, status, details);
        },
        [this](const DeleteReply& reply,
               grpc::ClientReaderWriterInterface<DeleteRequest, DeleteReply>* client)
        {
            if (!reply.log_line().empty())
                cerr << reply.log_line();
            if (!reply.confirm_snapshot_purging())
                return;

            // Nobody can consent: the command ends, suggesting the command lines that need none.
            if (!term->is_live())
                throw std::runtime_error{snapshot_purge_refusal_text()};

            DeleteRequest answer;
            answer.set_purge_snapshots(ask_snapshot_purge_confirmation());
            client->Write(answer);
        });
}

bool cmd::Delete::ask_snapshot_purge_confirmation()
{
    PlainPrompter prompter{term};
    auto answer = prompter.prompt(
        fmt::format("{}. Are you sure you want to continue? (yes/No)", snapshots_are_purged));
    while (!answer.empty() && !matches(answer, "y|yes") && !matches(answer, "n|no"))
        answer = prompter.prompt("Please answer yes/No");
    return matches(answer, "y|yes");
}

std::string cmd::Delete::snapshot_purge_refusal_text() const
{
    const auto refusal = fmt::format("{}. Unable to query client for confirmation. Please use the "
                                     "`--purge` flag if that is what you want",
                                     snapshots_are_purged);
    if (instance_list_text.empty())
        return fmt::format("{}.\n", refusal);
    return fmt::format("{}:\n\n\tkestrovia delete --purge {}\n\nYou can use a separate command "
                       "to delete instances without purging them:\n\n\tkestrovia delete {}\n",
                       refusal, snapshot_list_text, instance_list_text);
}
} // namespace kestrovia
