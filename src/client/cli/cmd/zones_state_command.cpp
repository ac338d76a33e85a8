#include "yes_no_question.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/cmd/zones_state_command.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/common/terminal.h>

#include <QCommandLineOption>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace kestrovia
{
namespace
{
const QString all_option = QStringLiteral("all");
const QString force_option = QStringLiteral("force");

// "a", "a and b", "a, b and c".
std::string zone_list_text(const ZonesStateRequest& request)
{
    const auto& zones = request.zones();
    if (zones.empty())
        return "all zones";
    if (zones.size() == 1)
        return zones[0];
    return fmt::format("{} and {}", fmt::join(zones.begin(), zones.end() - 1, ", "),
                       zones[zones.size() - 1]);
}
} // namespace

cmd::ZonesStateCommand::ZonesStateCommand(Rpc::StubInterface& stub, Terminal* term, bool available)
    : Command{stub, term}
{
    request.set_available(available);
}

void cmd::ZonesStateCommand::add_extra_options(ArgParser*) {}

void cmd::ZonesStateCommand::read_extra_options(const ArgParser*) {}

ReturnCode cmd::ZonesStateCommand::confirm()
{
    return ReturnCode::Ok;
}

ParseCode cmd::ZonesStateCommand::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("zone"), zone_help(),
                                  QStringLiteral("<zone> [<zone> ...]"));
    parser->addOption(QCommandLineOption{all_option, all_help()});
    add_extra_options(parser);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    if (const auto code = check_for_name_and_all_option_conflict(parser, cerr);
        code != ParseCode::Ok)
        return code;

    request.set_verbosity_level(parser->verbosityLevel());
    request.clear_zones();
    if (!parser->isSet(all_option))
        for (const auto& zone : parser->positionalArguments())
            request.add_zones(zone.toStdString());

    read_extra_options(parser);
    return ParseCode::Ok;
}

ReturnCode cmd::ZonesStateCommand::normalize_zone_names()
{
    // Asked also for --all: a daemon that cannot list its zones cannot switch them either.
    const auto result = dispatch(
        &Rpc::StubInterface::zones, ZonesRequest{},
        [this](const ZonesReply& reply)
        {
            std::vector<std::string> unknown;
            for (auto& zone : *request.mutable_zones())
            {
                auto name = zone;
                if (!resolve_zone(name, reply))
                    unknown.push_back(zone);
                else
                    zone = name;
            }
            if (unknown.empty())
                return ReturnCode::Ok;

            const auto plural = unknown.size() > 1 ? "s" : "";
            cerr << fmt::format("No AZ{0} with name{0}: {1}\n", plural, fmt::join(unknown, ", "));
            return ReturnCode::CommandFail;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for("normalize-zone-names", cerr, status); });
    return std::get<ReturnCode>(result);
}

ReturnCodeVariant cmd::ZonesStateCommand::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    if (const auto code = normalize_zone_names(); code != ReturnCode::Ok)
        return code;
    if (const auto code = confirm(); code != ReturnCode::Ok)
        return code;

    const auto& zones = request.zones();
    AnimatedSpinner spinner{cout, term->output_is_live()};
    spinner.start(zones.empty() ? fmt::format("{} all zones", action())
                                : fmt::format("{} {}", action(), fmt::join(zones, ", ")));

    return dispatch(
        &Rpc::StubInterface::zones_state, request,
        [this, &spinner, &zones](const ZonesStateReply&)
        {
            spinner.stop();
            if (zones.empty())
                cout << fmt::format("All zones {}", outcome()) << std::endl;
            else
                cout << fmt::format("Zone{} {}: {}", zones.size() == 1 ? "" : "s", outcome(),
                                    fmt::join(zones, ", "))
                     << std::endl;
            return ReturnCode::Ok;
        },
        [this, &spinner](const grpc::Status& status)
        {
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status);
        },
        [this, &spinner](const ZonesStateReply& reply)
        {
            if (!reply.log_line().empty())
                spinner.print(cerr, reply.log_line());
        });
}

cmd::DisableZones::DisableZones(Rpc::StubInterface& stub, Terminal* term)
    : ZonesStateCommand{stub, term, false}
{
}

std::string cmd::DisableZones::name() const
{
    return "disable-zones";
}

QString cmd::DisableZones::short_help() const
{
    return QStringLiteral("Make zones unavailable");
}

QString cmd::DisableZones::description() const
{
    return QStringLiteral("Makes the given availability zones unavailable. Instances therein are "
                          "forcefully switched off and remain unavailable until their zone is "
                          "re-enabled (simulating a loss of availability on a cloud provider).");
}

QString cmd::DisableZones::zone_help() const
{
    return QStringLiteral("Name of the zones to make unavailable");
}

QString cmd::DisableZones::all_help() const
{
    return QStringLiteral("Disable all zones");
}

std::string cmd::DisableZones::action() const
{
    return "Disabling";
}

std::string cmd::DisableZones::outcome() const
{
    return "disabled";
}

void cmd::DisableZones::add_extra_options(ArgParser* parser)
{
    parser->addOption(
        QCommandLineOption{force_option, QStringLiteral("Do not ask for confirmation")});
}

void cmd::DisableZones::read_extra_options(const ArgParser* parser)
{
    ask_for_confirmation = !parser->isSet(force_option);
}

ReturnCode cmd::DisableZones::confirm()
{
    if (!ask_for_confirmation)
        return ReturnCode::Ok;

    if (!term->is_live())
    {
        cerr << "Unable to query client for confirmation. Use '--force' to forcefully make "
                "unavailable all instances in the specified zones.\n";
        return ReturnCode::CommandFail;
    }

    const bool proceed = ask_yes_no(
        term,
        fmt::format("This operation will forcefully stop the VMs in {}. Are you sure you want to "
                    "continue? (Yes/no)",
                    zone_list_text(state_request())),
        "Please answer (Yes/no)", true);
    return proceed ? ReturnCode::Ok : ReturnCode::CommandFail;
}

cmd::EnableZones::EnableZones(Rpc::StubInterface& stub, Terminal* term)
    : ZonesStateCommand{stub, term, true}
{
}

std::string cmd::EnableZones::name() const
{
    return "enable-zones";
}

QString cmd::EnableZones::short_help() const
{
    return QStringLiteral("Make zones available");
}

QString cmd::EnableZones::description() const
{
    return QStringLiteral("Makes the given availability zones available. Instances therein are "
                          "started if they were running when their zone was last disabled.");
}

QString cmd::EnableZones::zone_help() const
{
    return QStringLiteral("Name of the zones to make available");
}

QString cmd::EnableZones::all_help() const
{
    return QStringLiteral("Enable all zones");
}

std::string cmd::EnableZones::action() const
{
    return "Enabling";
}

std::string cmd::EnableZones::outcome() const
{
    return "enabled";
}
} // namespace kestrovia
