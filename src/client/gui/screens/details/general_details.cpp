#include <kestrovia/client/gui/screens/details/general_details.h>

#include <QDateTime>
#include <QTimeZone>

namespace kestrovia::gui
{
QString formatted_creation_time(const InstanceDetails& details, bool launching)
{
    const auto& stamp = details.creation_timestamp();
    if (launching && stamp.seconds() == 0 && stamp.nanos() == 0)
        return QStringLiteral("-");
    const auto milliseconds = stamp.seconds() * 1000 + stamp.nanos() / 1000000;
    return QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
} // namespace kestrovia::gui
