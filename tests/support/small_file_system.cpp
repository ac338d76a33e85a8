/*
 * Mounts a tmpfs of limited size for an object's lifetime, and fills a file until its file system
 * refuses more.
 */
#include "support/small_file_system.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>

namespace kestrovia::test
{
namespace fs = std::filesystem;

SmallFileSystem::SmallFileSystem(fs::path folder, const std::string& size)
    : folder{std::move(folder)}
{
    fs::create_directories(this->folder);
    const auto options = "size=" + size + ",mode=0755";
    if (::mount("kestrovia-test", this->folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0)
        throw std::runtime_error{"cannot mount a file system on " + this->folder.string() + ": " +
                                 std::strerror(errno)};
}

SmallFileSystem::~SmallFileSystem()
{
    ::umount2(folder.c_str(), MNT_DETACH);
}

void fill(const fs::path& file, std::size_t room)
{
    {
        std::ofstream filler{file, std::ios::binary | std::ios::trunc};
        const std::string block(4096, 'f');
        // Flushing each block hands it to the file system at once, so the stream fails, and the
        // loop ends, when a block no longer fits.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    if (room)
    {
        // The stream is closed by now. A file of 1048576 bytes with room 4096 shrinks to 1044480;
        // a room as large as the file empties it.
        const auto size = fs::file_size(file);
        fs::resize_file(file, size > room ? size - room : 0);
    }
}
} // namespace kestrovia::test
