#include <kestrovia/logging/log.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/interrupted_writes.h>

#include <QLockFile>
#include <QString>

#include <chrono>
#include <optional>
#include <regex>
#include <vector>

namespace fs = std::filesystem;

namespace kestrovia::utils
{
namespace
{
// As FileOps::write_transactionally names them and takes its lock.
const std::regex record_temporary{R"(\.(.+)\.[0-9a-f]{16}\.new)"};
constexpr auto record_lock_time = std::chrono::milliseconds{10000};

// mkostemp's six letters and digits; the seed writer's eight hex digits; qemu-img's outputs.
const std::vector<std::regex> unlocked_temporaries{
    std::regex{R"(\..+\.(vhdx|avhdx|vmrs)\.[A-Za-z0-9]{6})"},
    std::regex{R"(\..+\.iso\.[0-9a-f]{8}\.tmp)"},
    std::regex{R"(.+\.(vhdx|vdi)\.part)"},
    std::regex{R"(.+\.converting)"},
};

// Whether the writer of `target` in `folder` is gone: its write lock can be taken now (a lock
// whose process ended is taken over).
bool no_writer_at_work(const fs::path& folder, const std::string& target)
{
    QLockFile lock{QString::fromStdString((folder / (target + ".lock")).string())};
    lock.setStaleLockTime(static_cast<int>(record_lock_time.count()));
    return lock.tryLock(0);
}

std::size_t sweep(const fs::path& root, const std::string& category, bool records_only)
{
    const auto& file_ops = FileOps::instance();
    std::error_code error;
    auto entries = file_ops.recursive_dir_iterator(root, error);
    if (error)
        return 0;
    std::vector<fs::path> leftovers;
    // A folder that changes or cannot be listed ends the look, never the caller.
    for (;;)
    {
        std::optional<DirectoryEntry> next;
        try
        {
            if (!entries->hasNext())
                break;
            next = entries->next();
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category,
                                 "Stopped looking for what interrupted writes left in "
                                 "{}: {}",
                                 root.string(), e.what());
            break;
        }
        const auto& entry = *next;
        // A link is never followed, nor removed: what it names is not ours to judge.
        std::error_code status_error;
        const auto status = file_ops.symlink_status(entry.path(), status_error);
        if (status_error || !fs::is_regular_file(status))
            continue;
        const auto name = entry.path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, record_temporary))
        {
            if (no_writer_at_work(entry.path().parent_path(), match[1].str()))
                leftovers.push_back(entry.path());
            continue;
        }
        if (records_only)
            continue;
        for (const auto& pattern : unlocked_temporaries)
            if (std::regex_match(name, pattern))
            {
                leftovers.push_back(entry.path());
                break;
            }
    }

    std::size_t removed = 0;
    for (const auto& path : leftovers)
    {
        std::error_code remove_error;
        if (file_ops.remove(path, remove_error))
        {
            logging::log_warning(category, "Removed {}, which an interrupted write left",
                                 path.string());
            ++removed;
        }
        else if (remove_error)
            logging::log_warning(category, "Cannot remove {}, which an interrupted write left: {}",
                                 path.string(), remove_error.message());
    }
    return removed;
}
} // namespace

std::size_t remove_interrupted_record_writes(const fs::path& root, const std::string& category)
{
    return sweep(root, category, true);
}

std::size_t remove_interrupted_writes(const fs::path& root, const std::string& category)
{
    return sweep(root, category, false);
}
} // namespace kestrovia::utils
