/*
 * Keeps a locked file beside the alias file for the length of a purge, and clears up after purges
 * that did not finish. The PurgeNote constructor writes the names and keeps the lock; settled()
 * removes the file. settle_interrupted_purges() locks the leftover notes, gathers their names,
 * compares them with the daemon's list and drops the aliases of what is gone. The flock tells a
 * live note from a leftover one, and the writing and reading sides share the file name prefix and
 * the "*" line.
 */
#include "purge_note.h"

#include <kestrovia/client/cli/cmd/delete.h>
#include <kestrovia/logging/log.h>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrovia::cmd
{
namespace
{
constexpr auto category = "aliases";
constexpr auto every_instance = "*";
// The list answers from its records at once; a daemon that does not is asked at a later start.
constexpr std::chrono::seconds list_deadline{30};

std::string note_prefix(const fs::path& aliases_file)
{
    return aliases_file.filename().string() + ".purge-";
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    // A write may take only part of the text: if 4 of 10 bytes go out, the next turn starts at
    // byte 4 with 6 left. The fsync after the loop has to succeed too before the note counts as
    // written.
    while (done < text.size())
    {
        const auto written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return ::fsync(fd) == 0;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

struct HeldNote
{
    fs::path path;
    utils::UniqueFd fd;
};

// The notes that no run holds, each locked from here on.
std::vector<HeldNote> take_released_notes(const fs::path& aliases_file)
{
    std::vector<HeldNote> notes;
    const auto prefix = note_prefix(aliases_file);
    std::error_code error;
    // A directory that cannot be opened sets the error, which ends the loop before its first turn
    // and yields no notes.
    for (fs::directory_iterator it{aliases_file.parent_path(), error}, end; !error && it != end;
         it.increment(error))
    {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        utils::UniqueFd fd{::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        // LOCK_NB makes a note held by a running purge fail at once instead of blocking this
        // client's start.
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        notes.push_back({it->path(), std::move(fd)});
    }
    return notes;
}

// The names of the instances that exist, deleted ones included; none when the daemon did not
// answer.
std::optional<std::set<std::string>> existing_instances(Rpc::StubInterface& stub)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + list_deadline);
    const auto stream = stub.list(&context);
    stream->Write(ListRequest{});
    stream->WritesDone();
    std::set<std::string> names;
    ListReply reply;
    while (stream->Read(&reply))
        for (const auto& instance : reply.instance_list().instances())
            names.insert(instance.name());
    const auto status = stream->Finish();
    if (!status.ok())
    {
        logging::log_debug(category, "Cannot settle an interrupted purge yet: {}",
                           status.error_message());
        return std::nullopt;
    }
    return names;
}
} // namespace

PurgeNote::PurgeNote(const AliasDict& aliases, const std::vector<std::string>& instances,
                     std::ostream& cerr)
{
    if (aliases.file().empty())
        return;
    // mkostemp replaces the six X in this string with the characters it chose, so afterwards the
    // string is the real path.
    auto pattern =
        (aliases.file().parent_path() / (note_prefix(aliases.file()) + "XXXXXX")).string();
    std::error_code ignored;
    fs::create_directories(aliases.file().parent_path(), ignored);
    utils::UniqueFd note{::mkostemp(pattern.data(), O_CLOEXEC)};
    std::string text;
    for (const auto& instance : instances)
        text += instance + "\n";
    // The names "a" and "b" give the lines "a" and "b"; an empty list gives the single line "*".
    if (instances.empty())
        text = fmt::format("{}\n", every_instance);
    // The steps stop at the first failure. A file already created is unlinked, and the members
    // stay unset, which makes settled() do nothing.
    if (!note || ::flock(note.get(), LOCK_EX) != 0 || !write_all(note.get(), text))
    {
        cerr << fmt::format("Warning: cannot note the purge beside {}: {}\n",
                            aliases.file().string(), std::strerror(errno));
        if (note)
            ::unlink(pattern.c_str());
        return;
    }
    path = pattern;
    fd = std::move(note);
}

// Unlinks before it lets go of the lock, so that no other client can take the note in between as a
// leftover.
void PurgeNote::settled()
{
    if (!fd)
        return;
    ::unlink(path.c_str());
    fd.reset();
}

void settle_interrupted_purges(Rpc::StubInterface& stub, AliasDict& aliases, std::ostream& cerr)
{
    if (aliases.file().empty())
        return;
    const auto notes = take_released_notes(aliases.file());
    if (notes.empty())
        return;

    bool every = false;
    std::set<std::string> noted;
    for (const auto& note : notes)
    {
        std::istringstream lines{read_all(note.fd.get())};
        for (std::string line; std::getline(lines, line);)
        {
            if (line == every_instance)
                every = true;
            else if (!line.empty())
                noted.insert(line);
        }
    }
    // "*" widens to the instances that have aliases, since only those have anything to remove. The
    // ones that still exist drop out below.
    if (every)
        for (const auto& [context, definitions] : aliases)
            for (const auto& [alias, definition] : definitions)
                noted.insert(definition.instance);

    // Without an answer nothing may be removed: an unknown list must not pass for an empty one,
    // which would make every noted instance look purged.
    const auto existing = existing_instances(stub);
    if (!existing)
        return;
    google::protobuf::RepeatedPtrField<std::string> purged;
    for (const auto& instance : noted)
        if (!existing->contains(instance))
            *purged.Add() = instance;
    if (!purged.empty())
        logging::log_info(category,
                          "Removing the aliases of instances purged by an interrupted "
                          "command: {}",
                          fmt::join(purged, ", "));
    // The notes go last. If the removal fails they stay on disk, and a later start tries again.
    if (remove_aliases_of_purged_instances(aliases, purged, cerr) != ReturnCode::Ok)
        return;
    for (const auto& note : notes)
        ::unlink(note.path.c_str());
}
} // namespace kestrovia::cmd
