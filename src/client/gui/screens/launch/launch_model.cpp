/*
 * Stateless helpers behind the launch form: they check an instance name, label an image, pick its
 * least resources, fill the network part of the request and tell whether a zone can be used. The
 * label and the minimums rest on the same core test, so a change to that test moves both.
 */
#include <kestrovia/client/gui/screens/launch/launch_model.h>

#include <QRegularExpression>

#include <algorithm>

namespace kestrovia::gui
{
namespace
{
bool is_ascii_letter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool is_ascii_digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}
} // namespace

// Both sets move into the returned closure, so it judges names against a snapshot; later additions
// need a new validator. A returned text is the error to show, and nullopt means no complaint,
// which is also the answer for an empty name.
NameValidator name_validator(QSet<QString> existing, QSet<QString> deleted)
{
    return [existing = std::move(existing),
            deleted = std::move(deleted)](const QString& name) -> std::optional<QString>
    {
        if (name.isEmpty())
            return std::nullopt;
        if (name.size() < 2)
            return QStringLiteral("Name must be at least two characters");
        if (!std::all_of(name.begin(), name.end(),
                         [](QChar c)
                         { return is_ascii_letter(c) || is_ascii_digit(c) || c == u'-'; }))
            return QStringLiteral("Name must contain only letters, numbers and dashes");
        // front() and back() need a non-empty string, which the length check above guarantees. By
        // this order "1a" fails here, "a-" fails at the next check and "a_" has already failed on
        // its characters.
        if (!is_ascii_letter(name.front()))
            return QStringLiteral("Name must start with a letter");
        if (!is_ascii_letter(name.back()) && !is_ascii_digit(name.back()))
            return QStringLiteral("Name must end in digit or letter");
        if (existing.contains(name))
            return QStringLiteral("Name is already in use");
        if (deleted.contains(name))
            return QStringLiteral("Name is already in use by a deleted instance");
        return std::nullopt;
    };
}

bool is_core_image(const FindReply::ImageInfo& image)
{
    // The word boundaries matter: "core" and "core22" match, while "score" and "core220" do not.
    static const QRegularExpression core{QStringLiteral("\\bcore\\d{0,2}\\b")};
    return std::any_of(image.aliases().begin(), image.aliases().end(),
                       [](const std::string& alias)
                       { return core.match(QString::fromStdString(alias)).hasMatch(); });
}

QString image_name(const FindReply::ImageInfo& image)
{
    auto name = QString::fromStdString(image.os() + " " + image.release());
    if (!is_core_image(image))
        name += QStringLiteral(" ") + QString::fromStdString(image.codename());
    return name;
}

ResourceMinimums resource_minimums(const FindReply::ImageInfo& image)
{
    constexpr std::int64_t mebi = 1048576;
    if (is_core_image(image))
        return {512 * mebi, 1024 * mebi};
    // 5 * 1024 * 1048576 is 5368709120, more than 32 bits hold, hence the 64-bit constant.
    return {1024 * mebi, 5 * 1024 * mebi};
}

std::string size_text(std::int64_t bytes)
{
    return std::to_string(bytes) + "B";
}

void set_bridged(LaunchRequest& request, bool bridged)
{
    // Clearing first makes repeated calls harmless: at most one option remains, and switching off
    // leaves none.
    request.clear_network_options();
    if (bridged)
        request.add_network_options()->set_id("bridged");
}

bool some_zone_available(const std::vector<Zone>& zones)
{
    return std::any_of(zones.begin(), zones.end(), [](const Zone& z) { return z.available(); });
}

bool zone_availability(bool zones_supported, const std::vector<Zone>& zones, const QString& zone,
                       bool current)
{
    if (!zones_supported)
        return true;
    // With no zones listed there is nothing to judge by, so the previous answer stands.
    if (zones.empty())
        return current;
    // No zone chosen means that one available zone is enough.
    if (zone.isEmpty())
        return some_zone_available(zones);
    const auto name = zone.toStdString();
    return std::any_of(zones.begin(), zones.end(),
                       [&](const Zone& z) { return z.name() == name && z.available(); });
}
} // namespace kestrovia::gui
