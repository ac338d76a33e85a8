/*
 * Gives the instance commands one reading of the primary name, one way to declare their names
 * argument and one check of what was typed. The caller should pass the same primary name to both
 * functions, so that the help and the check agree on whether a name is required.
 */
#include "instance_commands.h"

#include <kestrovia/settings/settings.h>

namespace kestrovia
{
std::string cmd::primary_name()
{
    return Settings::instance().get(QStringLiteral("client.primary-name")).toStdString();
}

void cmd::add_instance_names_argument(ArgParser* parser, const std::string& primary_name,
                                      const QString& text_with_primary, const QString& plain_text)
{
    if (primary_name.empty())
        parser->addPositionalArgument(QStringLiteral("name"), plain_text,
                                      QStringLiteral("<name> [<name> ...]"));
    else
        parser->addPositionalArgument(QStringLiteral("name"), text_with_primary,
                                      QStringLiteral("[<name> ...]"));
}

ParseCode cmd::check_instance_names(const ArgParser* parser, std::ostream& cerr,
                                    const std::string& primary_name)
{
    const auto code = check_for_name_and_all_option_conflict(parser, cerr, !primary_name.empty());
    // The note is added only if the missing name is what failed: with the primary instance
    // disabled, names together with --all give the error without it.
    if (code != ParseCode::Ok && primary_name.empty() && parser->positionalArguments().isEmpty())
        cerr << "Note: the primary instance is disabled.\n";
    return code;
}
} // namespace kestrovia
