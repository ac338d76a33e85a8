/*
 * Builds the message texts of the image errors; for_hash wraps its finished text in Message, which
 * selects the constructor that takes the text as it stands instead of the one for an image and a
 * remote.
 */
#include <kestrovia/image_host/image_host_exceptions.h>

#include <fmt/format.h>

namespace kestrovia
{
ImageNotFoundException::ImageNotFoundException(const std::string& image, const std::string& remote)
    : std::runtime_error{
          fmt::format("Unable to find an image matching \"{}\" in remote \"{}\".", image, remote)}
{
}

ImageNotFoundException::ImageNotFoundException(const Message& message)
    : std::runtime_error{message.text}
{
}

ImageNotFoundException ImageNotFoundException::for_hash(const std::string& hash)
{
    return ImageNotFoundException{Message{fmt::format("Image with hash \"{}\" not found", hash)}};
}

UnsupportedImageException::UnsupportedImageException(const std::string& message)
    : std::runtime_error{message}
{
}
} // namespace kestrovia
