// Names of the files and folders that the vault makes in its cache from downloaded index data
// and URLs. Each is one plain path component, so that no index can place a file outside the cache.
#pragma once

#include <kestrovia/utils/file_ops.h>

#include <filesystem>
#include <memory>
#include <string>

class QUrl;

namespace kestrovia::detail
{
// Every character outside [A-Za-z0-9._-] becomes '_'; an empty result, "." and ".." become
// `fallback`.
std::string cache_name(const std::string& text, const std::string& fallback = "_");

// The image file's name: the last segment of the URL's decoded path.
std::string image_file_name(const QUrl& url);

// "<stem>-<yyyyMMdd>" of an HTTP image: its file name without ".<ext>.xz" or ".<ext>", and today.
std::string http_image_directory_name(const QUrl& url);

// Makes `path` a new empty file of ours (0600) for a download or a decoding to fill, and gives
// the descriptor it was created on: whatever stands under that name first (a file left by an
// earlier attempt, or a link planted there) is unlinked, never followed, and the file is created
// exclusively. The writer writes through this descriptor and never opens the name again, so that
// whatever is put under the name meanwhile is never written through. Throws when that cannot be
// done.
std::unique_ptr<NamedFd> claim_new_file(const std::filesystem::path& path);

// Makes an instance's folder, or finds it made: a link in its place is refused (the instance's
// image would be written wherever it points), as is anything else that is not a folder.
void make_instance_directory(const std::filesystem::path& path);

// Whether `path` is `dir` or lies below it, compared element by element.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);
} // namespace kestrovia::detail
