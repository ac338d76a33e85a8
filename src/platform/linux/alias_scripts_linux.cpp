// Alias scripts on Linux: one POSIX shell script per alias in the user's data folder, so that an
// alias can be typed as a program of its own. The name becomes a file name and a word of the
// script, so only names that need no quoting and stay inside the folder are accepted; the script
// quotes both texts all the same.
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/alias_definition.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/standard_paths.h>
#include <kestrovia/utils/unique_fd.h>

#include <QFile>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// The script is written through its own name only: a link planted there is never followed out
// of the folder, and a pipe or device is never opened for long enough to wait on it or write
// into it. Either is refused and left as it is.
void write_script(const std::string& path, const std::string& content)
{
    const auto refused = [&path](const char* reason)
    {
        return std::runtime_error{
            fmt::format("failed to open file '{}' for writing: {}", path, reason)};
    };

    const utils::UniqueFd file{::open(path.c_str(),
                                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                      S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH)};
    if (!file)
        throw refused(errno == ELOOP || errno == ENXIO ? "not a regular file"
                                                       : std::strerror(errno));
    struct stat entry
    {
    };
    if (::fstat(file.get(), &entry) != 0)
        throw refused(std::strerror(errno));
    if (!S_ISREG(entry.st_mode))
        throw refused("not a regular file");
    if (::ftruncate(file.get(), 0) != 0)
        throw refused(std::strerror(errno));

    for (std::size_t written = 0; written < content.size();)
    {
        const auto count = ::write(file.get(), content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error{fmt::format("failed to write to file '{}': {}", path,
                                                 std::strerror(count < 0 ? errno : ENOSPC))};
        written += static_cast<std::size_t>(count);
    }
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
    write_script(qstring_to_path(path).string(),
                 alias_script_content(client_program_path(), alias));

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
