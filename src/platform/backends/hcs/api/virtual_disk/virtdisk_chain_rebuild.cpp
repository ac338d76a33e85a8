#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_chain_rebuild.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/top_catch_all.h>

#include <QByteArrayView>
#include <boost/json.hpp>

#include <algorithm>
#include <optional>

namespace kestrovia::hyperv::virtdisk
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;

constexpr auto journal_suffix = ".rebuild";
constexpr auto phase_rebuilding = "rebuilding";
constexpr auto phase_committing = "committing";

fs::path with_suffix(const fs::path& path, const char* suffix)
{
    auto result = path;
    result += suffix;
    return result;
}

fs::path backup_of(const fs::path& child)
{
    return with_suffix(child, ".old");
}

fs::path rebuilt_of(const fs::path& child)
{
    return with_suffix(child, ".new");
}

// Never throws; false when the file may still be there.
bool remove_logged(const fs::path& path, const std::string& category) noexcept
{
    bool removed = false;
    guarded_call(category,
                 [&]
                 {
                     std::error_code error;
                     FileOps::instance().remove(path, error);
                     if (error)
                         lg::log_error(category, "Failed to remove `{}`: {}", path.string(),
                                       error.message());
                     removed = !error;
                 });
    return removed;
}

// Never throws; false when the rename did not happen.
bool rename_logged(const fs::path& from, const fs::path& to, const std::string& category) noexcept
{
    bool renamed = false;
    guarded_call(category,
                 [&]
                 {
                     FileOps::instance().rename(from, to);
                     renamed = true;
                 });
    return renamed;
}

std::error_code error_code_of(const OperationResult& result)
{
    return {result.code, hresult_category()};
}

// Whether the file exists; empty when that cannot be told (logged).
std::optional<bool> exists_logged(const fs::path& path, const std::string& category) noexcept
{
    std::optional<bool> answer;
    guarded_call(category,
                 [&]
                 {
                     std::error_code error;
                     const bool exists = FileOps::instance().exists(path, error);
                     if (error)
                         lg::log_error(category, "Failed to inspect backup `{}`: {}", path.string(),
                                       error.message());
                     else
                         answer = exists;
                 });
    return answer;
}

// Puts a child back from its backup when the backup is there, and drops its rebuilt file.
bool restore_child(const fs::path& child, const std::string& category) noexcept
{
    bool clean = true;
    const auto backup = backup_of(child);
    const auto backup_exists = exists_logged(backup, category);
    if (!backup_exists)
        clean = false;
    else if (*backup_exists)
        clean = remove_logged(child, category) && rename_logged(backup, child, category);
    return remove_logged(rebuilt_of(child), category) && clean;
}

bool relink(const fs::path& grandchild, const fs::path& child, const std::string& category) noexcept
{
    bool linked = false;
    guarded_call(
        category,
        [&]
        {
            linked =
                VirtDiskWrapper::instance().reparent_virtual_disk(grandchild, child).code == S_OK;
            if (!linked)
                lg::log_error(category,
                              "Failed to restore parent linkage of `{}` onto `{}` during rollback",
                              grandchild.string(), child.string());
        });
    return linked;
}

struct Journal
{
    fs::path target;
    std::vector<fs::path> children;
    std::vector<VirtDiskChainRebuild::PathPair> grandchildren;
    std::string phase;
};

std::string journal_text(const Journal& journal)
{
    boost::json::array children;
    for (const auto& child : journal.children)
        children.emplace_back(child.string());
    boost::json::array grandchildren;
    for (const auto& [grandchild, child] : journal.grandchildren)
        grandchildren.emplace_back(boost::json::array{grandchild.string(), child.string()});
    return boost::json::serialize(boost::json::object{{"target", journal.target.string()},
                                                      {"children", std::move(children)},
                                                      {"grandchildren", std::move(grandchildren)},
                                                      {"phase", journal.phase}});
}

Journal parse_journal(const std::string& text)
{
    const auto json = boost::json::parse(text);
    const auto& object = json.as_object();
    Journal journal{std::string{object.at("target").as_string()},
                    {},
                    {},
                    std::string{object.at("phase").as_string()}};
    for (const auto& child : object.at("children").as_array())
        journal.children.emplace_back(std::string{child.as_string()});
    for (const auto& pair : object.at("grandchildren").as_array())
    {
        const auto& items = pair.as_array();
        journal.grandchildren.emplace_back(std::string{items.at(0).as_string()},
                                           std::string{items.at(1).as_string()});
    }
    if (journal.target.empty() ||
        (journal.phase != phase_rebuilding && journal.phase != phase_committing))
        throw std::invalid_argument{"not a disk-chain rebuild journal"};
    return journal;
}

bool finish_commit(const Journal& journal, const std::string& category) noexcept
{
    bool clean = true;
    for (const auto& child : journal.children)
        clean = remove_logged(backup_of(child), category) && clean;
    return remove_logged(with_suffix(journal.target, ".tmp"), category) && clean;
}

bool roll_back(const Journal& journal, const std::string& category) noexcept
{
    bool clean = true;
    for (const auto& child : journal.children)
        clean = restore_child(child, category) && clean;

    // The target is only replaced from the stash when the stash is there: before the stash was
    // made, the file at the target's name is the target itself.
    const auto stash = with_suffix(journal.target, ".tmp");
    const auto stash_exists = exists_logged(stash, category);
    if (!stash_exists)
        clean = false;
    else if (*stash_exists)
        clean = remove_logged(journal.target, category) &&
                rename_logged(stash, journal.target, category) && clean;

    for (const auto& [grandchild, child] : journal.grandchildren)
    {
        const auto grandchild_exists = exists_logged(grandchild, category);
        if (grandchild_exists.value_or(true))
            clean = relink(grandchild, child, category) && clean;
    }
    return clean;
}
} // namespace

VirtDiskChainRebuild::VirtDiskChainRebuild(fs::path target, std::vector<fs::path> children,
                                           std::vector<PathPair> grandchildren,
                                           std::string log_category)
    : target{std::move(target)}, stash{with_suffix(this->target, ".tmp")}, children{std::move(
                                                                               children)},
      grandchildren{std::move(grandchildren)}, log_category{std::move(log_category)}
{
    merged.reserve(this->children.size());
}

fs::path VirtDiskChainRebuild::journal_path(const fs::path& target)
{
    return with_suffix(target, journal_suffix);
}

void VirtDiskChainRebuild::write_journal(const char* phase) const
{
    const auto text = journal_text({target, children, grandchildren, phase});
    FileOps::instance().write_transactionally(journal_path(target),
                                              QByteArrayView{text.data(), qsizetype(text.size())});
}

void VirtDiskChainRebuild::remove_journal() const noexcept
{
    remove_logged(journal_path(target), log_category);
}

void VirtDiskChainRebuild::check_chain() const
{
    std::vector<fs::path> chain;
    if (const auto result = VirtDiskWrapper::instance().list_virtual_disk_chain(target, chain);
        result.code != S_OK)
        throw VirtdiskSnapshotError{error_code_of(result),
                                    "Could not read the disk chain of `{}`: {}", target.string(),
                                    platform::to_narrow(result.message)};

    // A disk to rebuild that is also the target or one of its parents would end up as its own
    // parent.
    const auto normalised = [](const fs::path& path)
    { return FileOps::instance().resolve_weakly(fs::absolute(path)); };
    std::vector<fs::path> ancestors;
    for (const auto& disk : chain)
        ancestors.push_back(normalised(disk));
    std::vector<fs::path> rebuilt = children;
    for (const auto& [grandchild, child] : grandchildren)
        rebuilt.push_back(grandchild);
    for (const auto& disk : rebuilt)
        if (std::find(ancestors.begin(), ancestors.end(), normalised(disk)) != ancestors.end())
            throw VirtdiskSnapshotError{std::make_error_code(std::errc::invalid_argument),
                                        "The disk chain of `{}` loops back through `{}`",
                                        target.string(), disk.string()};
}

void VirtDiskChainRebuild::stash_snapshot_disk()
{
    check_chain();
    // The journal goes first, so that from the moment the target is gone a restart knows how
    // to put it back.
    write_journal(phase_rebuilding);
    try
    {
        FileOps::instance().rename(target, stash);
    }
    catch (...)
    {
        remove_journal();
        throw;
    }
}

void VirtDiskChainRebuild::merge_children()
{
    const auto& wrapper = VirtDiskWrapper::instance();
    for (const auto& child : children)
    {
        const auto rebuilt = rebuilt_of(child);
        FileOps::instance().copy(stash, target, fs::copy_options::none);
        if (const auto result = wrapper.merge_virtual_disk_into_parent(child); result.code != S_OK)
            throw VirtdiskSnapshotError{
                error_code_of(result), "Could not merge child disk `{}` into `{}`: {}",
                child.string(), target.string(), disk_failure_reason(result, target)};
        FileOps::instance().rename(target, rebuilt);
        merged.emplace_back(child, rebuilt);
    }
}

void VirtDiskChainRebuild::swap_in_rebuilt_children()
{
    for (const auto& [child, rebuilt] : merged)
    {
        FileOps::instance().rename(child, backup_of(child));
        FileOps::instance().rename(rebuilt, child);
    }
}

void VirtDiskChainRebuild::reparent_grandchildren()
{
    const auto& wrapper = VirtDiskWrapper::instance();
    for (const auto& [grandchild, child] : grandchildren)
    {
        if (const auto result = wrapper.reparent_virtual_disk(grandchild, child);
            result.code != S_OK)
            throw VirtdiskSnapshotError{error_code_of(result),
                                        "Could not reparent `{}` onto rebuilt `{}`",
                                        grandchild.string(), child.string()};
        reparented.emplace_back(grandchild, child);
    }
}

void VirtDiskChainRebuild::commit() noexcept
{
    // From here on a restart finishes the removals instead of rolling back.
    guarded_call(log_category, [&] { write_journal(phase_committing); });
    bool clean = true;
    for (const auto& [child, rebuilt] : merged)
        clean = remove_logged(backup_of(child), log_category) && clean;
    clean = remove_logged(stash, log_category) && clean;
    if (clean)
        remove_journal();
}

void VirtDiskChainRebuild::restore_backup() noexcept
{
    bool clean = true;
    for (const auto& [child, rebuilt] : merged)
        clean = restore_child(child, log_category) && clean;

    clean = remove_logged(target, log_category) && clean;
    clean = rename_logged(stash, target, log_category) && clean;

    for (const auto& [grandchild, child] : reparented)
        clean = relink(grandchild, child, log_category) && clean;

    // When a step failed the journal stays, and the next start tries again from the files.
    if (clean)
        remove_journal();
}

bool VirtDiskChainRebuild::recover_interrupted_rebuilds(const fs::path& directory,
                                                        const std::string& log_category) noexcept
{
    bool all_recovered = false; // also when something below throws
    guarded_call(
        log_category,
        [&]
        {
            bool recovered = true;
            std::vector<fs::path> journals;
            std::error_code error;
            const auto listing = FileOps::instance().dir_iterator(directory, error);
            if (error)
            {
                lg::log_error(log_category,
                              "Could not look for interrupted disk-chain rebuilds in `{}`: {}",
                              directory.string(), error.message());
                return;
            }
            while (listing->hasNext())
            {
                const auto& path = listing->next().path();
                if (path.extension() == journal_suffix)
                    journals.push_back(path);
            }

            for (const auto& journal_file : journals)
            {
                std::optional<Journal> journal;
                try
                {
                    journal =
                        parse_journal(FileOps::instance().try_read_file(journal_file).value_or(""));
                }
                catch (const std::exception& e)
                {
                    lg::log_error(
                        log_category,
                        "Disk-chain rebuild journal `{}` cannot be read ({}); kept as `{}.corrupt`",
                        journal_file.string(), e.what(), journal_file.string());
                    rename_logged(journal_file, with_suffix(journal_file, ".corrupt"),
                                  log_category);
                    recovered = false;
                    continue;
                }

                const bool committing = journal->phase == phase_committing;
                lg::log_warning(
                    log_category, "{} the interrupted removal of `{}` from its disk chain",
                    committing ? "Completing" : "Rolling back", journal->target.string());
                const bool clean = committing ? finish_commit(*journal, log_category)
                                              : roll_back(*journal, log_category);
                if (clean)
                    remove_logged(journal_file, log_category);
                recovered = recovered && clean;
            }
            all_recovered = recovered;
        });
    return all_recovered;
}
} // namespace kestrovia::hyperv::virtdisk
