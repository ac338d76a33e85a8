// Failures of image look-ups that reach the user.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrovia
{
class ImageNotFoundException : public std::runtime_error
{
public:
    // "Unable to find an image matching ..." for an image text asked of a remote.
    ImageNotFoundException(const std::string& image, const std::string& remote);

    // No entry has this full hash.
    static ImageNotFoundException for_hash(const std::string& hash);

private:
    struct Message
    {
        std::string text;
    };
    explicit ImageNotFoundException(const Message& message);
};

// The image named is no longer supported and unsupported images were not allowed.
class UnsupportedImageException : public std::runtime_error
{
public:
    explicit UnsupportedImageException(const std::string& message);
};
} // namespace kestrovia
