#include <kestrovia/utils/mount_targets.h>

#include <QRegularExpression>

#include <filesystem>

namespace kestrovia::utils
{
namespace
{
// Instance paths are POSIX paths whatever the host's rules; on this host std::filesystem::path
// follows those rules. Lexically normal, without trailing separators unless it is the root.
std::filesystem::path tidy_instance_path(const std::filesystem::path& path)
{
    auto text = path.lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

QString to_text(const std::filesystem::path& path)
{
    return QString::fromStdString(path.generic_string());
}
} // namespace

QString default_mount_target(const QString& source)
{
    if (source.isEmpty())
        return {};

    const auto tidied = tidy_instance_path(std::filesystem::absolute(source.toStdString()));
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
    return to_text(tidy_instance_path(path));
}

// /home/orlena itself is forbidden but anything deeper is not: "(/orlena/*)*" would also refuse
// /home/orlena/orlena, so the home may appear once.
bool is_forbidden_mount_target(const QString& target)
{
    static const QRegularExpression pattern{
        QRegularExpression::anchoredPattern("/+|/+(dev|proc|sys)(/.*)*|/+home/*(/+orlena/*)?")};
    return pattern.match(target).hasMatch();
}
} // namespace kestrovia::utils
