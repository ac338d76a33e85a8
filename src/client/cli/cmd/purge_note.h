// The note that a purging request leaves beside the alias file while it runs. The daemon purges
// an instance before the client hears of it, and the client removes the instance's aliases only
// once the reply came: a client interrupted between the two, or a daemon killed there, would leave
// aliases that run in no instance. The note names the instances the request may purge (or says
// every one) and goes once their aliases are settled; a note that outlived its run is settled at
// the next start of the client, against the daemon's list of the instances that exist.
//
// Each run's note is a file of its own, "<alias file>.purge-XXXXXX", one instance name a line
// ("*" for every instance), locked (flock) while its run lives, so that a client starting beside a
// purge under way leaves that purge's note alone.
#pragma once

#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>
#include <kestrovia/utils/unique_fd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kestrovia::cmd
{
class PurgeNote
{
public:
    // Notes the instances the request may purge, none meaning every one; writes nothing for a
    // dictionary without a file. A note that cannot be written is reported as a warning on `cerr`
    // and the request goes on without it.
    PurgeNote(const AliasDict& aliases, const std::vector<std::string>& instances,
              std::ostream& cerr);
    // Releases the note, which stays unless settled.
    ~PurgeNote() = default;
    PurgeNote(const PurgeNote&) = delete;
    PurgeNote& operator=(const PurgeNote&) = delete;

    // The aliases of what the request purged are saved: the note goes.
    void settled();

private:
    std::filesystem::path path;
    utils::UniqueFd fd;
};

// At the start of a client: settles the notes that no run holds any more. Without a note it
// does nothing (the daemon is not asked). Otherwise it lists the instances, removes the aliases
// (and their scripts) of each noted instance that does not exist any more, and removes the notes
// once the dictionary is saved; a daemon that does not answer leaves them for a later start.
void settle_interrupted_purges(Rpc::StubInterface& stub, AliasDict& aliases, std::ostream& cerr);
} // namespace kestrovia::cmd
