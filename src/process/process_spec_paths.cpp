/*
 * Finds the daemon's own directory and package, and quotes paths for the AppArmor profiles that
 * the specs build.
 */
#include "process_spec_paths.h"

#include <kestrovia/utils/tolv_utils.h>

#include <filesystem>
#include <system_error>

namespace kestrovia::detail
{
QString application_directory()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // On failure the directory is null, and a caller that appends "/tool" ends up with a path at
    // the file system root.
    return error ? QString{} : QString::fromStdString(exe.parent_path().string());
}

PackageProfileValues package_profile_values()
{
    try
    {
        return {QString::fromUtf8(utils::tolv_dir()), QStringLiteral("tolv.kestrovia.kestroviad")};
    }
    catch (const TolvEnvironmentException&)
    {
        // Running outside the package is an ordinary case, so the exception becomes a missing
        // root.
        return {std::nullopt, QStringLiteral("unconfined")};
    }
}

QString apparmor_quoted(const QString& path, const QString& glob_suffix)
{
    static const QString special = QStringLiteral("\"\\*?[]{}^@");
    QString quoted{'"'};
    for (const auto c : path)
    {
        // Three octal digits, zero-filled: a newline, value 10, becomes \012, while a star becomes
        // \*.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            quoted += QStringLiteral("\\%1").arg(c.unicode(), 3, 8, QChar{'0'});
        else if (special.contains(c))
        {
            quoted += QChar{'\\'};
            quoted += c;
        }
        else
            quoted += c;
    }
    return quoted + glob_suffix + '"';
}
} // namespace kestrovia::detail
