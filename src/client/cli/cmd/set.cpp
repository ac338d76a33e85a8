/*
 * Changes one setting, given as key=value or as a key whose value is asked for. parse_args()
 * leaves the pair in the members key and value, by way of prompt_for_value() when there is no "=",
 * and run() hands them to Settings. Prompt and settings errors arrive as exceptions and become a
 * message on cerr with a return code.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/set.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/common/prompter.h>
#include <kestrovia/settings/settings.h>

namespace kestrovia
{
namespace
{
constexpr auto passphrase_key = "local.passphrase";
}

std::string cmd::Set::name() const
{
    return "set";
}

QString cmd::Set::short_help() const
{
    return QStringLiteral("Set a configuration setting");
}

QString cmd::Set::description() const
{
    return QStringLiteral("Set, to the given value, the configuration setting corresponding to the "
                          "given key.") +
           QStringLiteral("\n\n") + describe_common_settings_keys();
}

ParseCode cmd::Set::prompt_for_value()
{
    try
    {
        // The passphrase has a prompter of its own with a re-entry text; for other keys the key
        // itself is the prompt.
        if (key == QString::fromLatin1(passphrase_key))
            value = QString::fromStdString(
                NewPassphrasePrompter{term}.prompt("Please re-enter passphrase"));
        else
            value = QString::fromStdString(PlainPrompter{term}.prompt(key.toStdString()));
    }
    catch (const PromptException& e)
    {
        cerr << e.what() << "\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ParseCode cmd::Set::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(
        QStringLiteral("keyval"),
        QStringLiteral("A key, or a key-value pair. The key specifies a path to the setting to "
                       "configure. The value is its intended value. If only the key is given, the "
                       "value will be prompted for."),
        QStringLiteral("<key>[=<value>]"));

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    if (arguments.size() != 1)
    {
        cerr << "Need exactly one key-value pair (in <key>=<value> form).\n";
        return ParseCode::CommandLineError;
    }

    // Only the first "=" separates: a value may well hold one (a URL's query, base64 text).
    const auto& argument = arguments.front();
    const auto equals = argument.indexOf(QLatin1Char('='));
    // "local.a=b=c" gives the key "local.a" and the value "b=c". "=b" gives an empty key and is
    // refused below.
    key = equals < 0 ? argument : argument.left(equals);
    if (key.isEmpty())
    {
        cerr << "Bad key-value format.\n";
        return ParseCode::CommandLineError;
    }

    // Only a missing "=" leads to the prompt. "local.a=" counts as a given value, the empty
    // string, and asks nothing.
    if (equals < 0)
        return prompt_for_value();
    value = argument.mid(equals + 1);
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Set::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    try
    {
        Settings::instance().set(key, value);
    }
    catch (const SettingsException& e)
    {
        cerr << e.what() << "\n";
        // The code depends on the kind of settings error, so scripts can see more than plain
        // failure.
        return return_code_for(e);
    }
    return ReturnCode::Ok;
}
} // namespace kestrovia
