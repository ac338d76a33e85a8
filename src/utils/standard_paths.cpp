/*
 * Forwards each lookup unchanged to the static QStandardPaths functions, behind a Singleton
 * object.
 */
#include <kestrovia/utils/standard_paths.h>

namespace kestrovia
{
StandardPaths::StandardPaths(const PrivatePass& pass) noexcept : Singleton{pass} {}

QString StandardPaths::locate(LocationType type, const QString& file_name,
                              LocateOptions options) const
{
    // Qt returns an empty string when no such file exists, so callers must check for that.
    return QStandardPaths::locate(type, file_name, options);
}

QStringList StandardPaths::standard_locations(LocationType type) const
{
    return QStandardPaths::standardLocations(type);
}

QString StandardPaths::writable_location(LocationType type) const
{
    return QStandardPaths::writableLocation(type);
}
} // namespace kestrovia
