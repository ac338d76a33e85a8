#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/unalias.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/platform/platform.h>

#include <QCommandLineOption>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>

namespace kestrovia
{
cmd::Unalias::Unalias(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict)
    : Command{stub, term}, aliases{dict}
{
}

std::string cmd::Unalias::name() const
{
    return "unalias";
}

QString cmd::Unalias::short_help() const
{
    return QStringLiteral("Remove aliases");
}

QString cmd::Unalias::description() const
{
    return QStringLiteral("Remove aliases");
}

ParseCode cmd::Unalias::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("name"),
                                  QStringLiteral("Names of aliases to remove"),
                                  QStringLiteral("<name> [<name> ...]"));
    const QCommandLineOption all{QStringLiteral("all"),
                                 QStringLiteral("Remove all aliases from current context")};
    parser->addOption(all);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    if (const auto code = check_for_name_and_all_option_conflict(parser, cerr);
        code != ParseCode::Ok)
        return code;

    aliases_to_remove.clear();
    if (parser->isSet(all))
    {
        const auto context = aliases.active_context_name();
        for (const auto& [alias, definition] : aliases.get_context())
            aliases_to_remove.emplace_back(context, alias);
        return ParseCode::Ok;
    }

    std::vector<std::string> nonexistent;
    for (const auto& argument : parser->positionalArguments())
    {
        const auto alias = argument.toStdString();
        if (const auto pair = aliases.get_context_and_alias(alias))
            aliases_to_remove.push_back(*pair);
        else
            nonexistent.push_back(alias);
    }

    if (!nonexistent.empty())
    {
        cerr << fmt::format("Nonexistent {}: {}.\n", nonexistent.size() == 1 ? "alias" : "aliases",
                            fmt::join(nonexistent, ", "));
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Unalias::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    const auto& platform = platform::Platform::instance();
    const auto previous_context = aliases.active_context_name();
    for (const auto& [context, alias] : aliases_to_remove)
    {
        aliases.set_active_context(context);
        aliases.remove_alias(alias);
        try
        {
            platform.remove_alias_script(fmt::format("{}.{}", context, alias));
            if (!aliases.find_alias(alias))
                platform.remove_alias_script(alias);
        }
        catch (const std::runtime_error& e)
        {
            cerr << fmt::format("Warning: '{}' when removing alias script for {}.{}\n", e.what(),
                                context, alias);
        }
    }
    aliases.set_active_context(previous_context);
    return aliases.save_changes() ? ReturnCode::Ok : ReturnCode::CommandFail;
}
} // namespace kestrovia
