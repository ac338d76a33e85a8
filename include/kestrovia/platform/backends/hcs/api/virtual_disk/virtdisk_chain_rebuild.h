// Removes one disk (the target) from the middle of a chain of differencing disks without losing
// what the disks below it depend on: each child of the target is rebuilt as a copy of the target
// with the child's changes merged in, the children of the children are re-linked to the rebuilt
// files, and until the commit every step keeps backups that put all files and links back.
//
// Calling order: stash_snapshot_disk; then, with restore_backup armed for any exception,
// merge_children, swap_in_rebuilt_children, reparent_grandchildren and the caller's own checks;
// then disarm and commit.
//
// A journal ("<target>.rebuild") beside the target records a rebuild from the stash until the
// commit is done. When the process dies in between, recover_interrupted_rebuilds at the next start
// puts the files back as they were (or finishes a commit that had begun).
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::hyperv::virtdisk
{
class VirtDiskChainRebuild : private DisabledCopyMove
{
public:
    using PathPair = std::pair<std::filesystem::path, std::filesystem::path>;

    // `grandchildren` pairs each grandchild with the child that is its parent. Touches no file.
    VirtDiskChainRebuild(std::filesystem::path target, std::vector<std::filesystem::path> children,
                         std::vector<PathPair> grandchildren, std::string log_category);

    // Moves the target aside to "<target>.tmp", once the target's parent chain reads cleanly and
    // holds none of the disks to rebuild (a chain that loops is refused). Nothing needs undoing
    // when it throws.
    void stash_snapshot_disk();
    // Builds "<child>.new" for each child: a fresh copy of the target with the child merged in.
    void merge_children();
    // Moves each child to "<child>.old" and its rebuilt file to the child's name.
    void swap_in_rebuilt_children();
    // Links every grandchild to the rebuilt file at its child's name.
    void reparent_grandchildren();
    // Deletes the backups and the stashed target. Failures are logged only.
    void commit() noexcept;
    // Undoes whatever of the steps above has happened. Failures are logged only.
    void restore_backup() noexcept;

    static std::filesystem::path journal_path(const std::filesystem::path& target);

    // Rolls back (or, past the start of a commit, completes) every rebuild whose journal is in
    // `directory`. Returns true when none is left; a journal whose recovery failed stays for the
    // next try, and one that cannot be read is set aside as "<journal>.corrupt".
    static bool recover_interrupted_rebuilds(const std::filesystem::path& directory,
                                             const std::string& log_category) noexcept;

private:
    void check_chain() const;
    void write_journal(const char* phase) const;
    void remove_journal() const noexcept;

    std::filesystem::path target;
    std::filesystem::path stash;
    std::vector<std::filesystem::path> children;
    std::vector<PathPair> grandchildren;
    std::vector<PathPair> merged;
    std::vector<PathPair> reparented;
    std::string log_category;
};
} // namespace kestrovia::hyperv::virtdisk
