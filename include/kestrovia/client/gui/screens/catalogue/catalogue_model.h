// What the image catalogue computes from the daemon's image list: the order of the images, the
// cards they are gathered into, the grid the cards stand in, and the texts and the quick-launch
// request of one card.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QString>

#include <optional>
#include <vector>

namespace kestrovia::gui
{
using ImageInfo = FindReply::ImageInfo;

// One card: the image that gives its logo, title and description (and the first selection), the
// images its version menu offers, its width and the key of its selection holder.
struct ImageCardSpec
{
    ImageInfo parent;
    std::vector<ImageInfo> versions;
    double width = 0;
    QString group_key;
};

// Any alias holds "core" somewhere.
bool has_core_alias(const ImageInfo& image);
// The system, lower-cased, is "orlena".
bool is_orlena(const ImageInfo& image);

// LTS image, the other Orlena images, development image, core images, the rest; each group by
// release text, greatest first.
std::vector<ImageInfo> sort_images(std::vector<ImageInfo> images);
// The Orlena card, the Orlena Core card, then one card per other image.
std::vector<ImageCardSpec> group_and_create_cards(const std::vector<ImageInfo>& images,
                                                  double card_width);

struct CatalogueGrid
{
    int per_row;
    double card_width;
};
constexpr double catalogue_card_gap = 32;
// How many cards fit a row of the available width, and how wide each is.
CatalogueGrid catalogue_grid(double available_width);

// The asset of a card's logo: the system's own mark, or the plain mark for a system not known.
QString parent_image_logo(const ImageInfo& image);
QString display_title(const ImageInfo& image);
QString image_description(const ImageInfo& image);
QString version_label(const ImageInfo& image);

// The request of a card's "Launch": default resources under `name`; none for an image without
// an alias, which has nothing to launch by.
std::optional<LaunchRequest> quick_launch_request(const ImageInfo& image, const QString& name);
} // namespace kestrovia::gui
