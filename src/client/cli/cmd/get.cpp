/*
 * Prints one setting, or the list of setting keys when --keys is given. parse_args stores the
 * options and the key in members, and run then picks print_keys or print_value by keys_option.
 * Both printers read the settings singleton and may leave by a settings exception, which run turns
 * into a message and a return code.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/get.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/settings/settings.h>

#include <QCommandLineOption>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace kestrovia
{
namespace
{
// print_value compares the requested key with this one to decide whether the value itself may be
// shown.
constexpr auto passphrase_key = "local.passphrase";
}

std::string cmd::Get::name() const
{
    return "get";
}

QString cmd::Get::short_help() const
{
    return QStringLiteral("Get a configuration setting");
}

QString cmd::Get::description() const
{
    return QStringLiteral("Get the configuration setting corresponding to the given key, or all "
                          "settings if no key is specified.\n(Support for multiple keys and "
                          "wildcards coming...)") +
           QStringLiteral("\n\n") + describe_common_settings_keys();
}

ParseCode cmd::Get::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("arg"),
                                  QStringLiteral("Setting key, i.e. path to the intended setting."),
                                  QStringLiteral("[<arg>]"));
    const QCommandLineOption raw{
        QStringLiteral("raw"),
        QStringLiteral("Output in raw format. For now, this affects only the representation of "
                       "empty values (i.e. \"\" instead of \"<empty>\").")};
    const QCommandLineOption keys{
        QStringLiteral("keys"),
        QStringLiteral("List available settings keys. This outputs the whole list of currently "
                       "available settings keys, or just <arg>, if provided and a valid key.")};
    parser->addOptions({raw, keys});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    raw_output = parser->isSet(raw);
    keys_option = parser->isSet(keys);

    const auto arguments = parser->positionalArguments();
    if (arguments.size() > 1)
    {
        cerr << "Need at most one setting key.\n";
        return ParseCode::CommandLineError;
    }
    // No key at all is accepted only together with --keys; print_value can thus count on an
    // argument having been given.
    if (arguments.isEmpty() && !keys_option)
    {
        cerr << "Multiple settings not implemented yet. Please try again with one setting key or "
                "just the `--keys` option for now.\n";
        return ParseCode::CommandLineError;
    }

    // Assigned on each successful parse, so a key from an earlier run does not linger. Empty means
    // that --keys lists everything.
    key = arguments.isEmpty() ? QString{} : arguments.front();
    return ParseCode::Ok;
}

void cmd::Get::print_value() const
{
    // The passphrase test comes first, so --raw does not change its true or false answer. For
    // other keys an empty value prints as "<empty>", or as a blank line with --raw.
    const auto value = Settings::instance().get(key);
    // The passphrase itself is never shown: only whether one is set.
    if (key == QString::fromLatin1(passphrase_key))
        cout << (value.isEmpty() ? "false" : "true");
    else if (!value.isEmpty() || raw_output)
        cout << value.toStdString();
    else
        cout << "<empty>";
    cout << "\n";
}

void cmd::Get::print_keys() const
{
    const auto keys = Settings::instance().keys();
    if (!key.isEmpty())
    {
        // A key given with --keys is only checked and echoed, never looked up for its value. An
        // unknown one throws, and run reports it.
        if (!keys.count(key))
            throw UnrecognizedSettingException{key.toStdString()};
        cout << key.toStdString() << "\n";
        return;
    }

    std::vector<std::string> texts;
    for (const auto& each : keys)
        texts.push_back(each.toStdString());
    // The join puts line breaks between the keys and the format adds the last one, so the output
    // ends in exactly one.
    cout << fmt::format("{}\n", fmt::join(texts, "\n"));
}

ReturnCodeVariant cmd::Get::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // Parsing stays outside the try block: its failures have already been turned into parse codes.
    try
    {
        if (keys_option)
            print_keys();
        else
            print_value();
    }
    catch (const SettingsException& e)
    {
        cerr << e.what() << "\n";
        return return_code_for(e);
    }
    return ReturnCode::Ok;
}
} // namespace kestrovia
