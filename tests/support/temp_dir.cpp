#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <system_error>
#include <vector>

namespace kestrovia::test
{
namespace
{
// A mount point as /proc/self/mountinfo writes it: blanks, tabs, new lines and
// backslashes as three octal digits after a backslash.
std::string unescaped(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i)
    {
        if (field[i] == '\\' && i + 3 < field.size())
        {
            const auto digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; }))
            {
                text += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// Every file system mounted on the folder or below it, the deepest first.
std::vector<std::string> mounts_under(const std::filesystem::path& folder)
{
    const auto root = folder.string();
    std::vector<std::string> found;
    std::ifstream table{"/proc/self/mountinfo"};
    for (std::string line; std::getline(table, line);)
    {
        std::istringstream fields{line};
        std::string id, parent, device, source, point;
        if (!(fields >> id >> parent >> device >> source >> point))
            continue;
        point = unescaped(point);
        if (point == root || point.starts_with(root + "/"))
            found.push_back(point);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return found;
}
} // namespace

TempDir::TempDir()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrovia-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir = pattern;
}

TempDir::~TempDir()
{
    // What a test mounted in the folder and still holds lets go of it first: a
    // removal through a mount point would empty that file system, fail at the
    // point itself and leave the folder behind, with whatever lay below the
    // mount.
    for (const auto& point : mounts_under(dir))
        ::umount2(point.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
} // namespace kestrovia::test
