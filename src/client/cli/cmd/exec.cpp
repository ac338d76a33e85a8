#include "instance_session.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/exec.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/ssh_client.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/shell_escape.h>

#include <QCommandLineOption>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace kestrovia::cmd
{
namespace
{
const QString working_directory_option = QStringLiteral("working-directory");
const QString no_map_option = QStringLiteral("no-map-working-directory");

// The components of a path made generic and normal; the root gives an empty first component.
std::vector<std::string> components_of(const fs::path& path)
{
    const auto text = utils::normalised_path(path.string());
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true)
    {
        const auto slash = text.find('/', start);
        parts.push_back(text.substr(start, slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

std::string joined(const std::vector<std::string>& parts)
{
    return fmt::format("{}", fmt::join(parts, "/"));
}
} // namespace

std::optional<std::string> instance_path_of(const fs::path& host_directory, const MountInfo& mounts)
{
    auto host = components_of(host_directory);
    std::optional<std::string> working_directory;

    for (const auto& mount : mounts.mount_paths())
    {
        std::error_code err;
        const auto source_path = fs::absolute(mount.source_path(), err);
        if (err)
            continue;
        const auto source = components_of(source_path);
        if (source.size() > host.size() || !std::equal(source.begin(), source.end(), host.begin()))
            continue;

        host.erase(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(source.size()));
        working_directory = mount.target_path() + "/" + joined(host);
    }
    return working_directory;
}

std::string Exec::name() const
{
    return "exec";
}

QString Exec::short_help() const
{
    return QStringLiteral("Run a command on an instance");
}

QString Exec::description() const
{
    return QStringLiteral("Run a command on an instance");
}

ParseCode Exec::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("name"),
                                  QStringLiteral("Name of instance to execute the command on"),
                                  QStringLiteral("<name>"));
    parser->addPositionalArgument(QStringLiteral("command"),
                                  QStringLiteral("Command to execute on the instance"),
                                  QStringLiteral("[--] <command>"));
    const QCommandLineOption working_directory{{QStringLiteral("d"), working_directory_option},
                                               QStringLiteral("Change to <dir> before execution"),
                                               QStringLiteral("dir")};
    const QCommandLineOption no_map{
        {QStringLiteral("n"), no_map_option},
        QStringLiteral("Do not map the host execution path to a mounted path")};
    parser->addOptions({working_directory, no_map});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
    {
        if (!parser->unknownOptionNames().isEmpty() &&
            !parser->containsArgument(QStringLiteral("--")))
        {
            const bool alias = parser->executeAlias().has_value();
            cerr << fmt::format("\nOptions to the {} should come after \"--\", like this:\n"
                                "kestrovia {} <arguments>\n",
                                alias ? "alias" : "inner command",
                                alias ? "<alias> --" : "exec <instance> -- <command>");
        }
        return code;
    }

    if (parser->isSet(working_directory) && parser->isSet(no_map))
    {
        cerr << fmt::format("Options --{} and --{} clash\n", working_directory_option.toStdString(),
                            no_map_option.toStdString());
        return ParseCode::CommandLineError;
    }

    const auto positional = parser->positionalArguments();
    if (positional.size() < 2)
    {
        cerr << "Wrong number of arguments\n";
        return ParseCode::CommandLineError;
    }

    ssh_info_request.add_instance_name(positional.first().toStdString());
    return ParseCode::Ok;
}

std::optional<std::string> Exec::mapped_working_directory(const ArgParser* parser,
                                                          const std::string& instance_name)
{
    std::error_code err;
    const auto host_directory = fs::canonical(fs::current_path(err), err);
    if (err)
        return std::nullopt;

    auto& pair = *info_request.add_instance_snapshot_pairs();
    pair.set_instance_name(instance_name);
    info_request.set_verbosity_level(parser->verbosityLevel());
    info_request.set_no_runtime_information(true);

    std::optional<std::string> working_directory;
    // A failure is reported at once; the command then runs where the login puts it.
    dispatch(
        &Rpc::StubInterface::info, info_request,
        [&](const InfoReply& reply)
        {
            if (!reply.details().empty())
                working_directory = instance_path_of(host_directory, reply.details(0).mount_info());
            return ReturnCode::Ok;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
    return working_directory;
}

ReturnCodeVariant Exec::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    const auto instance_name = ssh_info_request.instance_name(0);
    const auto positional = parser->positionalArguments();
    std::vector<std::string> args;
    for (auto word = std::next(positional.begin()); word != positional.end(); ++word)
        args.push_back(argument_bytes(*word));
    // An alias's command is the start of a command line ("ls -l"), put in as one argument:
    // its words run as words of their own, before the user's.
    if (parser->executeAlias() && !args.empty())
    {
        std::istringstream alias_words{args.front()};
        std::vector<std::string> words{std::istream_iterator<std::string>{alias_words}, {}};
        if (!words.empty())
        {
            args.erase(args.begin());
            args.insert(args.begin(), words.begin(), words.end());
        }
    }

    std::optional<std::string> working_directory;
    if (parser->isSet(working_directory_option))
    {
        working_directory = argument_bytes(parser->value(working_directory_option));
    }
    else
    {
        // An alias decides by its own mode alone, whatever the options say.
        const auto& alias = parser->executeAlias();
        if (alias ? alias->working_directory == "map" : !parser->isSet(no_map_option))
            working_directory = mapped_working_directory(parser, instance_name);
    }

    ssh_info_request.set_verbosity_level(parser->verbosityLevel());

    const auto on_success = [&](const SSHInfoReply& reply)
    { return exec_success(reply, working_directory, args, term); };
    const auto on_failure = [&](const grpc::Status& status)
    {
        if (status.error_code() == grpc::StatusCode::ABORTED)
            return run_cmd_and_retry({QStringLiteral("kestrovia"), QStringLiteral("start"),
                                      QString::fromStdString(instance_name)},
                                     parser, cout, cerr);
        return standard_failure_handler_for(name(), cerr, status);
    };

    return send_until_settled(
        [&] {
            return dispatch(&Rpc::StubInterface::ssh_info, ssh_info_request, on_success,
                            on_failure);
        });
}

ReturnCodeVariant Exec::exec_success(const SSHInfoReply& reply,
                                     const std::optional<std::string>& working_directory,
                                     const std::vector<std::string>& args, Terminal* term)
{
    if (reply.ssh_info().empty())
        return ReturnCode::Ok;
    const auto& info = reply.ssh_info().begin()->second;
    // A folder whose name begins with a dash would be taken for an option of cd ("-P" alone goes
    // home): it is named through the login folder instead.
    const auto folder = working_directory && working_directory->starts_with('-')
                            ? std::optional{"./" + *working_directory}
                            : working_directory;

    std::vector<std::vector<std::string>> commands;
    if (!folder)
    {
        commands.push_back(args);
    }
    else if (args.front() == "sudo")
    {
        // The whole line is one argument of the inner shell, so every part of it is quoted for
        // that shell: a folder or a word holding ";" or "$()" stays a folder or a word.
        commands.push_back({"sudo", "sh", "-c",
                            fmt::format("cd {} && sudo -u {} {}", utils::shell_escape(*folder),
                                        utils::shell_escape(info.username()),
                                        utils::join_command_line(args, true))});
    }
    else
    {
        commands.push_back({"cd", *folder});
        commands.push_back(args);
    }

    return run_in_instance("exec", info, term,
                           [&commands](SSHClient& client) { return client.exec(commands); });
}
} // namespace kestrovia::cmd
