// Where the platform's standard locations are (temporary, home, configuration, data and cache
// directories). Nothing else asks Qt for them, so that one replacement redirects them all.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace kestrovia
{
class StandardPaths : public Singleton<StandardPaths>
{
public:
    using LocationType = QStandardPaths::StandardLocation;
    using LocateOptions = QStandardPaths::LocateOptions;

    explicit StandardPaths(const PrivatePass& pass) noexcept;

    // The first match of `file_name` among the locations of `type`, or empty.
    virtual QString locate(LocationType type, const QString& file_name,
                           LocateOptions options = QStandardPaths::LocateFile) const;
    virtual QStringList standard_locations(LocationType type) const;
    virtual QString writable_location(LocationType type) const;
};
} // namespace kestrovia
