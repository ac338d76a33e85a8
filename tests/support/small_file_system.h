// A small file system of a test's own: a tmpfs of the given size mounted on a folder for as long
// as the object lives, so that a test can fill it (a full disk under the daemon, say). Needs root.
//
//     kestrovia::test::SmallFileSystem small{daemon.storage(), "64m"};
//     kestrovia::test::fill(daemon.storage() / "filler");   // no block left
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrovia::test
{
class SmallFileSystem
{
public:
    // Throws std::runtime_error when the folder cannot be mounted on.
    SmallFileSystem(std::filesystem::path folder, const std::string& size);
    // Unmounts (lazily: what still has a file open there lets go of it later).
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

private:
    std::filesystem::path folder;
};

// Writes `file` until its file system has no block left, then gives `room` bytes of it back.
void fill(const std::filesystem::path& file, std::size_t room = 0);
} // namespace kestrovia::test
