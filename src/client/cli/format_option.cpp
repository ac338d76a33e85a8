#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>

namespace kestrovia
{
ParseCode cmd::handle_format_option(const ArgParser* parser, Formatter** chosen_formatter,
                                    std::ostream& cerr)
{
    *chosen_formatter = formatter_for(parser->value(QStringLiteral("format")).toStdString());
    if (*chosen_formatter)
        return ParseCode::Ok;

    cerr << "Invalid format type given.\n";
    return ParseCode::CommandLineError;
}
} // namespace kestrovia
