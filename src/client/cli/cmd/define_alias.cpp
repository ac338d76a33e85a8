#include <kestrovia/client/cli/cmd/define_alias.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>

#include <QDir>
#include <QString>
#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "aliases";

bool folder_on_search_path(const QString& folder)
{
    const auto entries = qEnvironmentVariable("PATH").split(QDir::listSeparator());
    return entries.contains(folder);
}
} // namespace

ReturnCode cmd::define_alias(AliasDict& aliases, const std::string& alias,
                             const AliasDefinition& definition, std::ostream& cout,
                             std::ostream& cerr, const std::optional<std::string>& context)
{
    const bool first_alias = aliases.empty();
    const auto previous_context = aliases.active_context_name();
    if (context)
        aliases.set_active_context(*context);

    if (!aliases.add_alias(alias, definition))
    {
        aliases.set_active_context(previous_context);
        return ReturnCode::CommandLineError;
    }

    const auto& platform = platform::Platform::instance();
    const auto qualified = fmt::format("{}.{}", aliases.active_context_name(), alias);
    const auto take_back = [&](const std::runtime_error& e)
    {
        aliases.remove_alias(alias);
        aliases.set_active_context(previous_context);
        cerr << fmt::format("Error when creating script for alias: {}\n", e.what());
        return ReturnCode::CommandLineError;
    };

    try
    {
        platform.create_alias_script(qualified, definition);
    }
    catch (const std::runtime_error& e)
    {
        return take_back(e);
    }

    if (aliases.is_alias_unique(alias))
    {
        try
        {
            platform.create_alias_script(alias, definition);
        }
        catch (const std::runtime_error& e)
        {
            try
            {
                platform.remove_alias_script(qualified);
            }
            catch (const std::runtime_error& removal)
            {
                logging::log_warning(category, "cannot remove alias script {}: {}", qualified,
                                     removal.what());
            }
            return take_back(e);
        }
    }

    aliases.set_active_context(previous_context);

    if (first_alias && !folder_on_search_path(platform.get_alias_scripts_folder().absolutePath()))
        cout << platform.alias_path_message();

    return ReturnCode::Ok;
}
} // namespace kestrovia
