// Alias scripts on Linux: one POSIX shell script per alias in the user's data folder, so that an
// alias can be typed as a program of its own. The name becomes a file name and a word of the
// script, so only names that need no quoting and stay inside the folder are accepted; the script
// quotes both texts all the same.
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/alias_definition.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/standard_paths.h>

#include <QFile>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrovia::platform
{
namespace
{
constexpr std::size_t longest_file_name = 255;

bool first_character_allowed(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '@' || c == '%' || c == ':' || c == '=';
}

bool character_allowed(char c)
{
    return first_character_allowed(c) || c == '.' || c == '-';
}

std::string client_program_path()
{
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error{
            fmt::format("cannot find the client program: {}", error.message())};
    return program.string();
}

QString alias_script_path(const std::string& alias)
{
    // Through the singleton, so that a replaced platform's folder is the one used.
    return Platform::instance().get_alias_scripts_folder().filePath(QString::fromStdString(alias));
}
} // namespace

bool valid_alias_script_name(std::string_view name)
{
    return !name.empty() && name.size() <= longest_file_name &&
           first_character_allowed(name.front()) &&
           std::all_of(name.begin(), name.end(), character_allowed);
}

std::string alias_script_content(const std::string& program, const std::string& alias)
{
    return fmt::format("#!/bin/sh\nexec {} {} -- \"$@\"\n", utils::shell_escape(program),
                       utils::shell_escape(alias));
}

QDir Platform::get_alias_scripts_folder() const
{
    const QDir folder{
        StandardPaths::instance().writable_location(QStandardPaths::GenericDataLocation) +
        QStringLiteral("/kestrovia/bin")};
    if (!folder.mkpath(QStringLiteral(".")))
        throw std::runtime_error{
            fmt::format("error creating \"{}\"\n", folder.path().toStdString())};
    return folder;
}

void Platform::create_alias_script(const std::string& alias, const AliasDefinition&) const
{
    if (!valid_alias_script_name(alias))
        throw std::runtime_error{fmt::format(
            "'{}' cannot name an alias script: use letters, digits and _.+-@%:= only, not "
            "beginning with '.' or '-'",
            alias)};

    const auto path = alias_script_path(alias);
    Utils::instance().create_file_from_content(
        path.toStdString(), alias_script_content(client_program_path(), alias), true);

    using std::filesystem::perms;
    const auto executable = perms::owner_all | perms::group_read | perms::group_exec |
                            perms::others_read | perms::others_exec;
    if (!Platform::instance().set_permissions(qstring_to_path(path), executable))
        throw std::runtime_error{fmt::format("failed to make '{}' executable", path.toStdString())};
}

void Platform::remove_alias_script(const std::string& alias) const
{
    if (!valid_alias_script_name(alias) || !QFile::remove(alias_script_path(alias)))
        throw std::runtime_error{"error removing alias script"};
}

std::string Platform::alias_path_message() const
{
    // Quoted for the shell the user pastes it into.
    const auto folder =
        utils::shell_escape(get_alias_scripts_folder().absolutePath().toStdString());
    return fmt::format("You'll need to add the script alias folder to your path for aliases to "
                       "work\nwithout prefixing with `kestrovia`. For now, you can just do:\n\n"
                       "export PATH=\"$PATH\":{0}\n",
                       folder);
}
} // namespace kestrovia::platform
