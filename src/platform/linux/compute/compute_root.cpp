/*
 * Resolves the directory that holds the compute service's records, from the environment or a
 * default, and creates it when it is not there.
 */
#include <kestrovia/platform/linux/compute/compute_root.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace kestrovia::hyperv
{
std::filesystem::path compute_root()
{
    const char* configured = std::getenv("KESTROVIA_COMPUTE_ROOT");
    std::filesystem::path root =
        configured && *configured ? configured : "/var/lib/kestrovia/compute";
    root = std::filesystem::absolute(root).lexically_normal();
    // A trailing slash leaves an empty last component: "/srv/compute/" is cut to "/srv/compute",
    // so that parent_path() below names the real parent.
    if (!root.has_filename())
        root = root.parent_path();

    // The records name guest memory files and control sockets: only the owner may look in.
    std::error_code error;
    if (std::filesystem::is_directory(root, error))
        return root;
    std::filesystem::create_directories(root.parent_path());
    // Another process may have made the directory since the check above, so EEXIST is no failure.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::filesystem::filesystem_error{"cannot create the compute root", root,
                                                std::error_code{errno, std::generic_category()}};
    return root;
}
} // namespace kestrovia::hyperv
