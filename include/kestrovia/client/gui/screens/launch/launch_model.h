// The rules of the launch form that do not depend on its widgets: default resources, the name
// check, the image's display name and the limits of a core image, the bridged-network option,
// and whether the chosen zone lets a launch go ahead.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kestrovia::gui
{
inline constexpr std::int64_t default_ram = 1073741824;  // 1 GiB
inline constexpr std::int64_t default_disk = 5368709120; // 5 GiB

using NameValidator = std::function<std::optional<QString>(const QString&)>;
// The message for a name the form refuses; an empty name is fine (the random name is used).
NameValidator name_validator(QSet<QString> existing, QSet<QString> deleted);

// An alias is "core", optionally followed by at most two digits, as a whole word.
bool is_core_image(const FindReply::ImageInfo& image);
// "<os> <release>", and " <codename>" for an image that is not a core image.
QString image_name(const FindReply::ImageInfo& image);

struct ResourceMinimums
{
    std::int64_t memory;
    std::int64_t disk;
};
ResourceMinimums resource_minimums(const FindReply::ImageInfo& image);

// "<bytes>B", the size form of a launch request.
std::string size_text(std::int64_t bytes);
// One "bridged" network option when `bridged`, none otherwise.
void set_bridged(LaunchRequest& request, bool bridged);

// The zone-available flag after a change: `zone` empty means any zone will do. Returns the new
// flag; with zones supported but none listed the flag is left as it was.
bool zone_availability(bool zones_supported, const std::vector<Zone>& zones, const QString& zone,
                       bool current);
bool some_zone_available(const std::vector<Zone>& zones);
} // namespace kestrovia::gui
