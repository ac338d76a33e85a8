#include <kestrovia/platform/platform.h>

#include <QFile>

namespace kestrovia::platform
{
Platform::Platform(const PrivatePass& pass) noexcept : Singleton{pass} {}

std::filesystem::path Platform::qstring_to_path(const QString& text) const
{
    // File names are bytes here; Qt's own file classes encode and decode them this way.
    return std::filesystem::path{QFile::encodeName(text).toStdString()};
}

QString Platform::path_to_qstring(const std::filesystem::path& path) const
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}
} // namespace kestrovia::platform
