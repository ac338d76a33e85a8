#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/dispatch.h>
#include <kestrovia/utils/validation_exception.h>

#include <QCommandLineOption>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace kestrovia
{
namespace
{
const QString timeout_description = QStringLiteral(
    "Maximum time, in seconds, to wait for the command to complete. Note that some background "
    "operations may continue beyond that.");

void add_timeout_option(ArgParser* parser, const QString& description)
{
    parser->addOption(
        QCommandLineOption{QStringLiteral("timeout"), description, QStringLiteral("timeout")});
}
} // namespace

ParseCode cmd::check_for_name_and_all_option_conflict(const ArgParser* parser, std::ostream& cerr,
                                                      bool allow_empty)
{
    const auto names = parser->positionalArguments().size();
    const bool all = parser->isSet(QStringLiteral("all"));

    if (names > 0 && all)
    {
        cerr << fmt::format("Cannot specify name{} when --all option set\n", names > 1 ? "s" : "");
        return ParseCode::CommandLineError;
    }
    if (names == 0 && !all && !allow_empty)
    {
        cerr << "Name argument or --all is required\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

InstanceNames cmd::add_instance_names(const ArgParser* parser)
{
    InstanceNames names;
    for (const auto& name : parser->positionalArguments())
        names.add_instance_name(name.toStdString());
    return names;
}

InstanceNames cmd::add_instance_names(const ArgParser* parser, const std::string& default_name)
{
    auto names = add_instance_names(parser);
    if (names.instance_name().empty() && !parser->isSet(QStringLiteral("all")))
        names.add_instance_name(default_name);
    return names;
}

std::vector<InstanceSnapshotPair> cmd::parse_instance_snapshot_pairs(const ArgParser* parser)
{
    std::vector<InstanceSnapshotPair> pairs;
    for (const auto& argument : parser->positionalArguments())
    {
        const auto text = argument.toStdString();
        auto& pair = pairs.emplace_back();
        const auto dot = text.find('.');
        pair.set_instance_name(text.substr(0, dot));
        if (dot != std::string::npos)
            pair.set_snapshot_name(text.substr(dot + 1));
    }
    return pairs;
}

std::string cmd::instance_action_message(const InstanceNames& instance_names,
                                         const std::string& action)
{
    switch (instance_names.instance_name_size())
    {
    case 0:
        return action + "all instances";
    case 1:
        return action + instance_names.instance_name(0);
    default:
        return action + "requested instances";
    }
}

void cmd::add_timeout(ArgParser* parser)
{
    add_timeout_option(
        parser, timeout_description +
                    QStringLiteral(" By default, instance startup and initialization is limited to "
                                   "%1 minutes each.")
                        .arg(5));
}

void cmd::add_plain_timeout(ArgParser* parser)
{
    add_timeout_option(parser, timeout_description);
}

int cmd::parse_timeout(const ArgParser* parser)
{
    if (!parser->isSet(QStringLiteral("timeout")))
        return -1;

    bool ok = false;
    const auto timeout = parser->value(QStringLiteral("timeout")).toInt(&ok, 10);
    if (!ok || timeout <= 0)
        throw ValidationException{"--timeout value has to be a positive integer"};
    return timeout;
}

void cmd::exit_on_timeout()
{
    std::cout.flush();
    std::cerr.flush();
    std::quick_exit(static_cast<int>(ReturnCode::Timeout));
}

std::unique_ptr<utils::Timer> cmd::make_timer(int timeout, std::nullptr_t, std::ostream& cerr,
                                              const std::string& message)
{
    struct NoSpinner
    {
        void stop() {}
    };
    return make_timer(timeout, static_cast<NoSpinner*>(nullptr), cerr, message);
}

bool cmd::resolve_zone(std::string& zone_name, const ZonesReply& reply)
{
    const bool digits_only =
        !zone_name.empty() && std::all_of(zone_name.begin(), zone_name.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
    if (!digits_only)
        return std::any_of(reply.zones().begin(), reply.zones().end(),
                           [&](const Zone& zone) { return zone.name() == zone_name; });

    // A position too large for any zone list is simply no zone.
    std::size_t position = 0;
    const auto [end, error] =
        std::from_chars(zone_name.data(), zone_name.data() + zone_name.size(), position);
    if (error != std::errc{} || position < 1 ||
        position > static_cast<std::size_t>(reply.zones_size()))
        return false;

    zone_name = reply.zones(static_cast<int>(position - 1)).name();
    return true;
}

ReturnCode cmd::normalize_zone_name(Rpc::StubInterface& stub, std::string& zone_name,
                                    std::ostream& cerr)
{
    const auto result = dispatch(
        stub, &Rpc::StubInterface::zones, ZonesRequest{},
        [&](const ZonesReply& reply)
        {
            if (resolve_zone(zone_name, reply))
                return ReturnCode::Ok;
            cerr << fmt::format("No AZ with name: {}\n", zone_name);
            return ReturnCode::CommandFail;
        },
        [&](const grpc::Status& status)
        { return standard_failure_handler_for("normalize-zone-name", cerr, status, ""); },
        log_line_writer(cerr));
    return std::get<ReturnCode>(result);
}

QString cmd::describe_common_settings_keys()
{
    QString text = QStringLiteral("Some common settings keys are:");
    for (const auto* key : {"client.primary-name", "local.driver", "local.privileged-mounts"})
        text += QStringLiteral("\n  - ") + QString::fromLatin1(key);
    text += QStringLiteral("\n\nUse `%1 get --keys` to obtain the full list of available settings "
                           "at any given time.")
                .arg(QStringLiteral("kestrovia"));
    return text;
}

ReturnCodeVariant cmd::run_cmd(const QStringList& args, const ArgParser* parser, std::ostream& cout,
                               std::ostream& cerr)
{
    ArgParser rerun{args, parser->getCommands(), cout, cerr};
    rerun.setVerbosityLevel(parser->verbosityLevel());
    // A line whose command this program lacks has been reported by the parser.
    if (const auto code = rerun.parse(); !rerun.chosenCommand())
        return rerun.returnCodeFrom(code);
    return rerun.chosenCommand()->run(&rerun);
}

ReturnCode cmd::run_cmd_and_retry(const QStringList& args, const ArgParser* parser,
                                  std::ostream& cout, std::ostream& cerr)
{
    const auto result = run_cmd(args, parser, cout, cerr);
    if (const auto* code = std::get_if<ReturnCode>(&result); code && *code != ReturnCode::Ok)
        return *code;
    return ReturnCode::Retry;
}
} // namespace kestrovia
