// The files of a tree upload, many at once: while one file's data is on its way, the next files
// are opened, and the finished ones closed and renamed, so that a tree of small files costs a few
// round trips in all rather than several for each file. Each file keeps the promise of a single
// upload: it is written under a hidden temporary name beside its target (".<name>.<random>.part")
// and renamed over the target only once its data and mode are written and its close succeeded;
// a file that fails removes its temporary copy and leaves the target as it was. A target that is
// a link or a special file, or a folder that takes no new file, is left to the one-by-one upload
// (`fallback`), which writes such targets in place, once nothing is in flight any more.
//
// Over an existing file the promise costs the instance more than writing in place: the copy is a
// new inode, the replaced one is freed, and a rename that replaces a file makes ext4 allocate and
// write out the copy's data at once (auto_da_alloc), where an overwrite of a file of the same size
// reuses its blocks and leaves the write-back for later.
//
// The upload walks the tree first; then, a depth at a time, it lists the folders that were there
// already (list_directories) and makes those that are missing. A folder that its parent's listing
// shows is not made again nor looked at, a folder made here holds nothing but what the upload
// puts there, and a folder whose listing shows the mode it is to get is not changed. Then up to 32
// files are in flight (open, writes, mode, close, then the rename once all of them succeeded).
// Over folders that were there already, each listing stands in for a look at each target: a name
// the listing lacks is known absent, a regular file is replaced, and only the rest is looked at
// alone; a folder whose listing is long beside what goes into it is left to the looks. A hidden
// copy that an upload cut short by a lost connection left in a listed folder, of a file that this
// upload writes there, is removed. A rename refused where the server's renames replace their target
// never removes the target to make way.
#pragma once

#include <kestrovia/ssh/libssh.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace kestrovia::sftp_detail
{
// What a folder's listing showed: each name's entry.
using Listing = std::unordered_map<std::string, SFTPListedEntry>;

// The hidden name that a file has while it is written, beside the file, unique to the copy.
std::filesystem::path partial_name(const std::filesystem::path& target);
// Whether a name in a folder is one that partial_name gives a copy of the file `target_name`:
// what a copy cut short (its connection lost before it could remove it) leaves there.
bool is_partial_name_of(const std::string& name, const std::string& target_name);
// Removes the regular files of a folder's listing that are such copies of `target_name`.
void remove_partial_copies(sftp_session sftp, const std::filesystem::path& folder,
                           const Listing& listing, const std::string& target_name);

// Whether the session's connection, or its SFTP channel, is gone: every request from then on
// fails, and a failure says nothing about the file it was for.
bool connection_lost(sftp_session sftp);

struct TreeFile
{
    std::filesystem::path local;
    std::filesystem::path remote;
    // The remote file is known not to exist (its folder was just made, or its listing lacks it),
    // or to be a regular file (from its folder's listing).
    bool known_absent = false;
    bool known_regular = false;
};

// What each folder holds, from listings kept in flight at once. `folders` gives for each the
// most entries worth reading (beyond them, a look at each entry costs less); a folder that could
// not be listed, or that holds more, is missing from the result.
std::map<std::filesystem::path, Listing>
list_directories(sftp_session sftp, const std::map<std::filesystem::path, std::size_t>& folders);

// Uploads `files`; logs each failure and returns false when any file failed. `fallback` is called
// for the files that the pipeline leaves to the one-by-one upload, after the others are done.
// Once the connection is lost, no file is started or left to `fallback` and no failure is logged:
// the caller tells of the loss, once.
// `creation_bits`: per remote folder, the permission bits seen to come through a creation there.
bool upload_files(sftp_session sftp, const std::vector<TreeFile>& files,
                  std::unordered_map<std::string, mode_t>& creation_bits,
                  const std::function<bool(const TreeFile&)>& fallback);

// Makes the remote directories, parents before children (`paths` in any order that lists a
// parent before its children), all of one depth at once; returns, for each, whether it was made
// (true), was there already (false), or could not be made (nothing, the failure logged unless the
// connection is lost). Only a folder that could not be made is looked at, to tell a folder that
// is there (or a link to one) from the rest.
std::vector<std::optional<bool>>
make_directories(sftp_session sftp, const std::vector<std::filesystem::path>& paths, mode_t mode);

// The remote folders of a tree upload as prepare_folders leaves them.
struct Folders
{
    // The folders that hold nothing but what the upload puts there: those made, and the target
    // when it was empty.
    std::set<std::filesystem::path> made;
    // The folders that were there, as listed.
    std::map<std::filesystem::path, Listing> listings;
    // The permission bits of folders that were there, as their parent's listing showed them.
    std::map<std::filesystem::path, mode_t> modes;
    bool success = true; // false when a folder could not be made (logged)
};

// Makes the folders of a tree upload under `target` (which exists), a depth at a time: each
// folder that was there already and that takes files, or more than one folder, is listed, and a
// folder that its parent's listing shows is neither made nor looked at. `folders` lists a parent
// before its children; `entries` gives, per folder, the files and the folders that go into it.
Folders
prepare_folders(sftp_session sftp, const std::filesystem::path& target,
                const std::vector<std::filesystem::path>& folders,
                const std::map<std::filesystem::path, std::pair<std::size_t, std::size_t>>& entries,
                mode_t mode);

// Sets the modes of the remote paths, all at once, in the order given; logs each failure (unless
// the connection is lost) and returns false when any failed.
bool set_modes(sftp_session sftp,
               const std::vector<std::pair<std::filesystem::path, mode_t>>& modes);
} // namespace kestrovia::sftp_detail
