#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/umount.h>
#include <kestrovia/client/cli/common_cli.h>

namespace kestrovia
{
std::string cmd::Umount::name() const
{
    return "umount";
}

std::vector<std::string> cmd::Umount::aliases() const
{
    return {name(), "unmount"};
}

QString cmd::Umount::short_help() const
{
    return QStringLiteral("Unmount a directory from an instance");
}

QString cmd::Umount::description() const
{
    return QStringLiteral("Unmount a directory from an instance.");
}

ParseCode cmd::Umount::parse_args(ArgParser* parser)
{
    request.Clear();
    parser->addPositionalArgument(
        QStringLiteral("mount"),
        QStringLiteral("Mount points, in <name>[:<path>] format, where <name> are instance "
                       "names, and optional <path> are mount points. If omitted, all mounts will "
                       "be removed from the named instances."),
        QStringLiteral("<mount> [<mount> ...]"));

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    if (arguments.isEmpty())
    {
        cerr << "Not enough arguments given\n";
        return ParseCode::CommandLineError;
    }

    for (const auto& argument : arguments)
    {
        const auto parts = argument.split(':');
        auto* target = request.add_target_paths();
        target->set_instance_name(parts[0].toStdString());
        // Only "name:path" names one mount; anything else means every mount of the instance.
        if (parts.size() == 2)
            target->set_target_path(parts[1].toStdString());
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Umount::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::umount, request, [](const UmountReply&) { return ReturnCode::Ok; },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); },
        [this](const UmountReply& reply)
        {
            if (!reply.log_line().empty())
                cerr << reply.log_line();
        });
}
} // namespace kestrovia
