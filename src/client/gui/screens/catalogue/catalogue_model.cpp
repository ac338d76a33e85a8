#include <kestrovia/client/gui/image_logos.h>
#include <kestrovia/client/gui/screens/catalogue/catalogue_model.h>
#include <kestrovia/client/gui/screens/launch/launch_model.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

namespace kestrovia::gui
{
namespace
{
std::string lower(const std::string& text)
{
    return QString::fromStdString(text).toLower().toStdString();
}

bool has_alias(const ImageInfo& image, const std::string& alias)
{
    return std::find(image.aliases().begin(), image.aliases().end(), alias) !=
           image.aliases().end();
}

// By release text, greatest first; the texts compare by code unit, so "9" comes before "12".
void sort_by_release_decreasing(std::vector<ImageInfo>& images)
{
    std::stable_sort(images.begin(), images.end(),
                     [](const ImageInfo& a, const ImageInfo& b)
                     { return a.release() > b.release(); });
}

std::vector<ImageInfo> sorted_where(const std::vector<ImageInfo>& images,
                                    const std::function<bool(const ImageInfo&)>& keep)
{
    std::vector<ImageInfo> kept;
    std::copy_if(images.begin(), images.end(), std::back_inserter(kept), keep);
    sort_by_release_decreasing(kept);
    return kept;
}

std::optional<ImageInfo> take_first_with_alias(std::vector<ImageInfo>& images,
                                               const std::string& alias)
{
    const auto found =
        std::find_if(images.begin(), images.end(),
                     [&](const ImageInfo& image) { return has_alias(image, alias); });
    if (found == images.end())
        return std::nullopt;
    auto image = *found;
    images.erase(found);
    return image;
}
} // namespace

bool has_core_alias(const ImageInfo& image)
{
    return std::any_of(image.aliases().begin(), image.aliases().end(),
                       [](const std::string& alias)
                       { return alias.find("core") != std::string::npos; });
}

bool is_orlena(const ImageInfo& image)
{
    return lower(image.os()) == "orlena";
}

std::vector<ImageInfo> sort_images(std::vector<ImageInfo> images)
{
    const auto lts = take_first_with_alias(images, "lts");
    const auto devel = take_first_with_alias(images, "devel");
    const auto orlena = sorted_where(images, [](const ImageInfo& image)
                                     { return !has_core_alias(image) && is_orlena(image); });
    const auto core = sorted_where(images, has_core_alias);
    const auto rest = sorted_where(images, [](const ImageInfo& image)
                                   { return !has_core_alias(image) && !is_orlena(image); });

    std::vector<ImageInfo> sorted;
    if (lts)
        sorted.push_back(*lts);
    sorted.insert(sorted.end(), orlena.begin(), orlena.end());
    if (devel)
        sorted.push_back(*devel);
    sorted.insert(sorted.end(), core.begin(), core.end());
    sorted.insert(sorted.end(), rest.begin(), rest.end());
    return sorted;
}

std::vector<ImageCardSpec> group_and_create_cards(const std::vector<ImageInfo>& images,
                                                  double card_width)
{
    const auto orlena = sorted_where(images, [](const ImageInfo& image)
                                     { return is_orlena(image) && !has_core_alias(image); });
    const auto core = sorted_where(images, [](const ImageInfo& image)
                                   { return is_orlena(image) && has_core_alias(image); });
    // A core image of another system belongs to no group.
    const auto others = sorted_where(images, [](const ImageInfo& image)
                                     { return !has_core_alias(image) && !is_orlena(image); });

    std::vector<ImageCardSpec> cards;
    if (!orlena.empty())
    {
        const auto lts =
            std::find_if(orlena.begin(), orlena.end(),
                         [](const ImageInfo& image) { return has_alias(image, "lts"); });
        cards.push_back({lts != orlena.end() ? *lts : orlena.front(), orlena, card_width,
                         QString::fromStdString("orlena-" + orlena.front().release())});
    }
    if (!core.empty())
        cards.push_back({core.front(), core, card_width,
                         QString::fromStdString("core-" + core.front().release())});
    for (const auto& image : others)
        cards.push_back({image,
                         {image},
                         card_width,
                         QString::fromStdString(image.os() + "-" + image.release())});
    return cards;
}

CatalogueGrid catalogue_grid(double available_width)
{
    const int per_row = std::max(1, static_cast<int>(std::floor(available_width / 285)));
    return {per_row, (available_width - (per_row - 1) * catalogue_card_gap) / per_row};
}

QString parent_image_logo(const ImageInfo& image)
{
    const auto os = lower(image.os());
    if (os == "debian")
        return QStringLiteral("assets/debian.svg");
    if (os == "fedora")
        return QStringLiteral("assets/fedora.svg");
    if (os == "orlena")
        return QStringLiteral("assets/orlena.svg");
    // A system the catalogue does not know is not shown as one it knows.
    return QString::fromLatin1(other_image_logo);
}

QString display_title(const ImageInfo& image)
{
    const auto os = lower(image.os());
    if (os == "orlena")
        return has_core_alias(image) ? QStringLiteral("Orlena Core")
                                     : QStringLiteral("Orlena Server");
    if (os == "debian")
        return QStringLiteral("Debian");
    if (os == "fedora")
        return QStringLiteral("Fedora");
    return QString::fromStdString(image.os());
}

QString image_description(const ImageInfo& image)
{
    const auto os = lower(image.os());
    if (os == "orlena")
        return has_core_alias(image)
                   ? QStringLiteral("Orlena operating system optimized for IoT and Edge")
                   : QStringLiteral(
                         "Orlena operating system designed as a backbone for the internet");
    if (os == "debian")
        return QStringLiteral("Debian official cloud image");
    if (os == "fedora")
        return QStringLiteral("Fedora Cloud Edition");
    return {};
}

QString version_label(const ImageInfo& image)
{
    const auto release = QString::fromStdString(image.release());
    const auto codename = QString::fromStdString(image.codename());
    if (release.compare(codename, Qt::CaseInsensitive) == 0)
        return release;
    return release + QStringLiteral(" (") + codename + QStringLiteral(")");
}

std::optional<LaunchRequest> quick_launch_request(const ImageInfo& image, const QString& name)
{
    if (image.aliases().empty())
        return std::nullopt;
    LaunchRequest request;
    request.set_instance_name(name.toStdString());
    request.set_image(image.aliases(0));
    request.set_num_cores(1);
    request.set_mem_size(size_text(default_ram));
    request.set_disk_space(size_text(default_disk));
    // The reply's remote name is a plain text field: present means not empty.
    if (!image.remote_name().empty())
        request.set_remote_name(image.remote_name());
    return request;
}
} // namespace kestrovia::gui
