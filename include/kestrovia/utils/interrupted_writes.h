// What a write of ours leaves when the process dies inside it: a file under a name of its own
// beside its target, which only replaces the target once complete. Such a file is partial by
// construction, so it is removed when the next start finds it; nothing else ever is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrovia::utils
{
// Removes, in `root` and every folder below it (links are never followed), the new content of a
// state file that a transactional write left (".<file>.<16 hex digits>.new"). A temporary is
// removed only with its file's write lock, so that a writer at work in another process keeps
// its own. Returns how many went; each is logged under `category`.
std::size_t remove_interrupted_record_writes(const std::filesystem::path& root,
                                             const std::string& category);

// The same, and also a disk or memory image being made (".<disk>.vhdx.XXXXXX",
// ".<disk>.avhdx.XXXXXX", ".<disk>.SavedState.vmrs.XXXXXX"), a seed being written
// (".<seed>.iso.<8 hex digits>.tmp") and an image being converted ("<image>.vhdx.part",
// "<image>.vdi.part", "<image>.converting"), none of which has a lock: for the daemon's start-up
// over its own storage, before any operation of its own can be writing there. The daemon runs it
// right after it takes the storage lock, before anything reads the storage; the compute service,
// whose root may be shared, removes only its records' temporaries (the function above).
std::size_t remove_interrupted_writes(const std::filesystem::path& root,
                                      const std::string& category);
} // namespace kestrovia::utils
