#include <kestrovia/platform/mount_targets.h>
#include <kestrovia/platform/utils.h>

#include <QRegularExpression>

#include <filesystem>

namespace kestrovia::utils
{
namespace
{
// Instance paths are POSIX paths whatever the host's rules; on this host std::filesystem::path
// follows those rules, so the host's tidy_path serves for them.
QString to_text(const std::filesystem::path& path)
{
    return QString::fromStdString(path.generic_string());
}
} // namespace

QString default_mount_target(const QString& source)
{
    if (source.isEmpty())
        return {};

    const auto tidied = tidy_path(std::filesystem::absolute(source.toStdString()));
    if (!tidied.has_filename())
        return {};
    return to_text(std::filesystem::path{instance_home} / tidied.filename());
}

QString resolved_mount_target(const QString& target)
{
    static const QRegularExpression home_prefix{"^~(/+|$)"};
    auto path = std::filesystem::path{QString{target}.remove(home_prefix).toStdString()};
    if (!path.is_absolute())
        path = std::filesystem::path{instance_home} / path;
    return to_text(tidy_path(path));
}

// /home/orlena itself is forbidden but anything deeper is not: "(/orlena/*)*" would also refuse
// /home/orlena/orlena, so the home may appear once. A mount over one of the folders the instance
// runs from (its configuration, programs, libraries, kernel, state, the administrator's home)
// would hide them until it is unmounted, logins included; what lies below them may be mounted.
bool is_forbidden_mount_target(const QString& target)
{
    static const QRegularExpression pattern{QRegularExpression::anchoredPattern(
        "/+|/+(dev|proc|sys)(/.*)*|/+(etc|usr|bin|lib|boot|var|root)/*|/+home/*(/+orlena/*)?")};
    return pattern.match(target).hasMatch();
}
} // namespace kestrovia::utils
