/*
 * Uploads many files over one SFTP session without waiting out a round trip for each request, and
 * prepares the remote folders they go into. The files run through a queue of requests answered in
 * the order they were sent: each is written to a temporary name, closed and renamed onto its
 * target, and those that cannot go that way are handed to the caller's one-by-one fallback. The
 * folder functions send a batch of requests before they wait for it, level by level where a parent
 * must exist first. Nothing may be left unanswered on the session when they return, since libssh's
 * own calls run on it next.
 */
#include "sftp_tree_upload.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/sftp_wrappers.h>
#include <kestrovia/ssh/transfer_interruption.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <istream>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace kestrovia::sftp_detail
{
namespace
{
constexpr auto category = "sftp";
// Files open at once, and data in flight over all of them: enough to hide the round trips of a
// slow guest, few enough handles for any server.
constexpr std::size_t files_in_flight = 32;
// The window is checked before a write and not after it, so the last one may overshoot by less
// than a chunk. With chunks of 256 KiB, 32 full writes fill it exactly.
constexpr std::size_t bytes_in_flight = 8 * 1024 * 1024;
constexpr std::size_t most_per_write = 256 * 1024;
constexpr std::size_t fallback_write = 32768;

// One file on its way through the pipeline. It may be dropped only when it is finished and has no
// request outstanding, because the queued requests point to it.
struct Job
{
    // Points into the caller's vector, which must stay unchanged until the upload and the
    // fallbacks are over.
    const TreeFile* file;
    fs::path temporary;
    std::unique_ptr<std::istream> input;
    std::optional<mode_t> mode;
    sftp_file handle = nullptr; // ours until its close is sent
    bool target_is_special = false;
    // Set when the target is known to be an existing regular file; only then may a refused rename
    // remove the target and try again.
    bool replacing = false;
    bool input_done = false;
    // Kept apart from the error, and turned into one only when the close is answered.
    bool read_failed = false;
    bool mode_known = false; // whether the creation's mode is known to need no change
    bool fstat_pending = false;
    bool close_sent = false;
    bool renamed_once = false;
    int writes_pending = 0;
    int outstanding = 0; // its requests not answered yet
    std::string error;   // the first failure
    bool finished = false;
    // Not a failure by itself: the file goes to the caller's fallback, and its result counts
    // instead.
    bool to_fallback = false;
};

// The requests of a job, roughly in the order they are sent. The kind decides which wait call
// takes the reply and what the job does next.
enum class Kind
{
    lstat,
    open,
    fstat,
    write,
    chmod,
    close,
    rename,
    unlink_target,
    unlink_temporary
};

// A request sent and not yet waited for. The length is the number of bytes a write added to the
// window and is zero for the other kinds.
struct Pending
{
    sftp_aio aio;
    Job* job;
    Kind kind;
    std::size_t length = 0;
};

std::string errno_text()
{
    return std::strerror(errno);
}

// Keeps a limited number of jobs going over one queue of requests. Sending appends to the queue
// and finish_front takes the oldest reply, which may send the job's next request. Since replies
// are taken in sending order, a job's earlier results are known when a later one is handled: the
// look at the target before the open, the writes and the mode change before the close.
class Pipeline
{
public:
    Pipeline(sftp_session sftp, std::unordered_map<std::string, mode_t>& creation_bits)
        : sftp{sftp}, creation_bits{creation_bits}
    {
        const SFTPLimitsUPtr limits{lib.sftp_limits(sftp)};
        const auto announced = limits ? limits->max_write_length : 0;
        // An announced 1 MiB is cut to 262144 bytes, an announced 16384 is used as it is, and no
        // announcement gives 32768.
        chunk = announced == 0
                    ? fallback_write
                    : static_cast<std::size_t>(std::min<uint64_t>(announced, most_per_write));
        buffer.resize(chunk);
        // Takes at most half of the handles the server allows: a limit of 20 gives 10 files at
        // once, a limit of 100 leaves the 32. Limits of 0 to 2 are passed over, so the result is
        // never below one file.
        if (limits && limits->max_open_handles > 2)
            most_files = std::min<std::size_t>(
                most_files, static_cast<std::size_t>(limits->max_open_handles / 2));
    }

    // Every request sent is answered before this goes, so that none is left on the channel, and
    // a file still open is closed and its temporary copy removed.
    ~Pipeline()
    {
        // Only jobs that hold a handle are closed here. One whose open is still in flight gets its
        // handle while the queue is drained and is abandoned then, which adds requests that the
        // same loop waits for.
        for (auto& job : jobs)
            abandon(job);
        while (!pending.empty())
            finish_front(true);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Each round starts files while there is room, feeds the open ones, then waits for a single
    // reply. Returns false when a file failed or the connection was lost; files that need the
    // fallback are added to left_over and do not count as failures here.
    bool run(const std::vector<TreeFile>& files, std::vector<const TreeFile*>& left_over)
    {
        std::size_t next = 0;
        std::size_t active = 0;
        bool success = true;
        for (;;)
        {
            // Active counts the jobs still in the deque, including finished ones held up behind an
            // unfinished front, so the deque never grows past most_files.
            while (connected() && active < most_files && next < files.size() &&
                   in_flight < bytes_in_flight && !TransferInterruption::requested())
            {
                // The job must be in its final place before it starts, since its requests keep its
                // address.
                jobs.push_back(Job{&files[next++]});
                ++active;
                start(jobs.back());
            }
            for (auto& job : jobs)
                if (!job.finished && connected())
                    feed(job);
            // A job that waits for a folder's look has that look in the queue, so waiting jobs
            // alone do not end the loop.
            if (pending.empty())
                break;
            finish_front(false);

            // Done with the finished jobs at the front.
            while (!jobs.empty() && jobs.front().finished && jobs.front().outstanding == 0)
            {
                // The call to settle stands first so that it runs after an earlier failure too.
                success = settle(jobs.front(), left_over) && success;
                jobs.pop_front();
                --active;
            }
        }
        // Jobs can finish behind one that is still going; those are counted here.
        for (auto& job : jobs)
            success = settle(job, left_over) && success;
        return success && connected();
    }

private:
    // False from the first look that finds the connection lost.
    bool connected()
    {
        lost = lost || connection_lost(sftp);
        return !lost;
    }

    // What a finished job leaves: a file for the one-by-one upload, or its failure logged. Past
    // a lost connection neither: the caller tells of the loss.
    bool settle(const Job& job, std::vector<const TreeFile*>& left_over)
    {
        if (!connected())
            return job.error.empty() && !job.to_fallback;
        if (job.to_fallback)
            left_over.push_back(job.file);
        else if (!job.error.empty())
        {
            logging::log_error(category, "{}", job.error);
            return false;
        }
        return true;
    }

    // Keeps the first failure, since later ones are often only its consequence: after a refused
    // write, a refused close does not replace the message.
    void fail(Job& job, std::string text)
    {
        if (job.error.empty())
            job.error = std::move(text);
    }

    // The session keeps only its last request's error, so this has to be asked directly after the
    // failure, before another request is sent or waited for.
    std::string request_error() const
    {
        auto text = lib.sftp_request_error(sftp);
        return text.empty() ? "request failed" : text;
    }

    // Begins a request of the job's and keeps it in flight; false when it could not be sent.
    template <typename Begin>
    bool send(Job& job, Kind kind, Begin&& begin, std::size_t length = 0)
    {
        // A begin call can succeed and still leave this null. Then nothing is queued and no reply
        // will move the job on, yet the result is true.
        sftp_aio aio = nullptr;
        if (std::forward<Begin>(begin)(&aio) < 0)
            return false;
        if (aio)
        {
            pending.push_back({aio, &job, kind, length});
            ++job.outstanding;
        }
        return true;
    }

    // Opens the local file, then sends the look at the target and the creation of the temporary
    // copy without waiting between them. A job that fails here is finished at once, but it stays
    // in the deque until a look already sent is answered.
    void start(Job& job)
    {
        const auto& file_ops = FileOps::instance();
        const auto& file = *job.file;
        job.input = file_ops.open_read(file.local, std::ios::in | std::ios::binary);
        if (job.input->fail())
        {
            fail(job,
                 fmt::format("cannot open local file {}: {}", file.local.string(), errno_text()));
            job.finished = true;
            return;
        }
        std::error_code err;
        const auto status = file_ops.status(file.local, err);
        if (!err)
            job.mode = static_cast<mode_t>(status.permissions()) & 07777;
        // Without a local mode there is nothing to set, so the mode counts as settled.
        job.mode_known = !job.mode;

        // A target known from its folder's listing needs no look of its own.
        job.replacing = file.known_regular;
        // Links are not followed, so that a link at the target is seen as one. The look must go
        // out before the open, because the open's reply is handled on the strength of what it
        // found.
        if (!file.known_absent && !file.known_regular &&
            !send(job, Kind::lstat,
                  [&](sftp_aio* aio)
                  { return lib.sftp_aio_begin_stat(sftp, file.remote.c_str(), false, aio); }))
        {
            fail(job, fmt::format("cannot write to remote file {}: {}", file.remote.string(),
                                  request_error()));
            job.finished = true;
            return;
        }
        job.temporary = partial_name(file.remote);
        // O_EXCL makes the open fail if the temporary name is already taken, so an existing file
        // is never overwritten; such a job ends in the fallback.
        if (!send(job, Kind::open,
                  [&](sftp_aio* aio)
                  {
                      return lib.sftp_aio_begin_open(sftp, job.temporary.c_str(),
                                                     O_WRONLY | O_CREAT | O_EXCL,
                                                     job.mode.value_or(0664), aio);
                  }))
        {
            fail(job, fmt::format("cannot open remote file {}: {}", job.temporary.string(),
                                  request_error()));
            job.finished = true;
        }
    }

    // Sends the job's next writes within the window, then its mode and close once all are sent.
    void feed(Job& job)
    {
        if (!job.handle || job.close_sent)
            return;
        while (!job.input_done && job.error.empty() && in_flight < bytes_in_flight)
        {
            if (TransferInterruption::requested())
            {
                fail(job, fmt::format("cannot write to remote file {}: interrupted",
                                      job.file->remote.string()));
                job.input_done = true;
                break;
            }
            // With a chunk of 32768, a file of 70000 bytes gives writes of 32768, 32768 and 4464.
            // One of 65536 bytes needs a third read, which returns nothing, to find the end. An
            // empty file sends no write and still goes on to its close and rename.
            job.input->read(buffer.data(), static_cast<std::streamsize>(chunk));
            const auto count = static_cast<std::size_t>(job.input->gcount());
            if (count < chunk)
            {
                job.input_done = true;
                job.read_failed = job.input->fail() && !job.input->eof();
            }
            if (count == 0)
                break;
            // The one buffer is filled again by the next read, so this relies on the begin call
            // being done with the data when it returns.
            if (!send(
                    job, Kind::write,
                    [&](sftp_aio* aio)
                    { return lib.sftp_aio_begin_write(job.handle, buffer.data(), count, aio); },
                    count))
            {
                fail(job, fmt::format("cannot write to remote file {}: {}",
                                      job.file->remote.string(), request_error()));
                job.input_done = true;
                break;
            }
            in_flight += count;
            ++job.writes_pending;
        }
        // The close need not wait for the replies to the writes: they stand before it in the
        // queue, so their errors are recorded before its reply decides on the rename. It does wait
        // for a look at this file or at its folder, which may spare the mode change.
        if ((job.input_done || !job.error.empty()) && !job.fstat_pending && !awaits_folder(job))
            close(job);
    }

    // True only while another file's look at the same folder is in flight and this job's mode is
    // still unsettled. The look's reply clears the entry, whatever it says, so the wait ends.
    bool awaits_folder(const Job& job) const
    {
        if (job.mode_known || !job.mode || job.close_sent)
            return false;
        const auto look = folder_looks.find(job.file->remote.parent_path().string());
        return look != folder_looks.end() && look->second;
    }

    // Sends the mode change, where one is needed, and then the close. The mode goes through the
    // handle and so must come first; the rename follows only when the close is answered, so the
    // target never appears with the wrong mode because of an unfinished change.
    void close(Job& job)
    {
        if (job.close_sent)
            return;
        // What the folder's look showed may make the change needless.
        if (!job.mode_known && job.mode &&
            (*job.mode & ~creation_bits[job.file->remote.parent_path().string()]) == 0)
            job.mode_known = true;
        if (job.error.empty() && !job.read_failed && !job.mode_known && job.mode)
        {
            if (!send(job, Kind::chmod,
                      [&](sftp_aio* aio)
                      { return lib.sftp_aio_begin_chmod(job.handle, *job.mode, aio); }))
                fail(job, fmt::format("cannot set permissions for remote file {}: {}",
                                      job.file->remote.string(), request_error()));
        }
        job.close_sent = true;
        // The handle is cleared as it is passed on, because begin_close frees the file object even
        // when it fails. Using or closing it again would touch freed memory.
        if (!send(job, Kind::close,
                  [&](sftp_aio* aio)
                  { return lib.sftp_aio_begin_close(std::exchange(job.handle, nullptr), aio); }))
        {
            fail(job, fmt::format("cannot write to remote file {}: {}", job.file->remote.string(),
                                  request_error()));
            remove_temporary(job);
        }
    }

    // Closes the job's file and removes its temporary copy, without waiting: when the pipeline
    // goes before its work is done.
    void abandon(Job& job)
    {
        if (!job.handle)
            return;
        send(job, Kind::close,
             [&](sftp_aio* aio)
             { return lib.sftp_aio_begin_close(std::exchange(job.handle, nullptr), aio); });
        send(job, Kind::unlink_temporary,
             [&](sftp_aio* aio)
             { return lib.sftp_aio_begin_unlink(sftp, job.temporary.c_str(), aio); });
    }

    // The reply to this request finishes the job. If it cannot be sent, no reply will come, so the
    // job is finished here.
    void remove_temporary(Job& job)
    {
        if (!send(job, Kind::unlink_temporary,
                  [&](sftp_aio* aio)
                  { return lib.sftp_aio_begin_unlink(sftp, job.temporary.c_str(), aio); }))
            job.finished = true;
    }

    void rename(Job& job)
    {
        if (!send(job, Kind::rename,
                  [&](sftp_aio* aio) {
                      return lib.sftp_aio_begin_rename(sftp, job.temporary.c_str(),
                                                       job.file->remote.c_str(), aio);
                  }))
        {
            fail(job, fmt::format("cannot replace remote file {}: {}", job.file->remote.string(),
                                  request_error()));
            remove_temporary(job);
        }
    }

    // Waits for the oldest request and moves its job on; when `draining`, only waits.
    void finish_front(bool draining)
    {
        // Copied because the entry is popped before the switch: handling the reply may append new
        // requests to the queue.
        auto request = pending.front();
        pending.pop_front();
        auto& job = *request.job;
        // Lowered before the reply is handled, so that requests sent while handling it count anew
        // and keep the job from being dropped.
        --job.outstanding;
        switch (request.kind)
        {
        case Kind::lstat:
        {
            const SFTPAttributesUPtr attributes{lib.sftp_aio_wait_attributes(&request.aio)};
            // No attributes, as for a target that does not exist, leave both flags false: the file
            // is uploaded the usual way and a refused rename is not retried.
            if (attributes)
            {
                job.target_is_special = attributes->type != SSH_FILEXFER_TYPE_REGULAR;
                job.replacing = !job.target_is_special;
            }
            return;
        }
        case Kind::open:
        {
            job.handle = lib.sftp_aio_wait_open(&request.aio, job.temporary.c_str());
            if (draining)
            {
                // The handle only becomes known now, after the destructor's pass over the jobs, so
                // the close and removal are sent from here. The drain loop then waits for them.
                abandon(job);
                return;
            }
            if (!job.handle)
            {
                // A folder that takes no new file: the one-by-one upload writes in place.
                job.to_fallback = true;
                job.finished = true;
                return;
            }
            if (job.target_is_special)
            {
                // A link or a special file is written through, one by one; the temporary copy
                // goes again first.
                job.to_fallback = true;
                // Keeps feed from writing to this file. The close's reply does nothing more for a
                // fallback job; the removal's reply finishes it.
                job.close_sent = true;
                send(job, Kind::close,
                     [&](sftp_aio* aio)
                     { return lib.sftp_aio_begin_close(std::exchange(job.handle, nullptr), aio); });
                remove_temporary(job);
                return;
            }
            // What the creation made of the mode is learnt once per folder; a mode whose bits
            // all came through there before needs no change.
            if (job.mode && !job.mode_known)
            {
                // The bits seen to survive creation in this folder. With 0644 known, a mode of
                // 0600 needs no change, while 0755 leaves 0111 unproven and does.
                auto& through = creation_bits[job.file->remote.parent_path().string()];
                if ((*job.mode & ~through) == 0)
                    job.mode_known = true;
                else if (!folder_looks.count(job.file->remote.parent_path().string()))
                {
                    folder_looks.insert({job.file->remote.parent_path().string(), true});
                    const auto before = pending.size();
                    job.fstat_pending = send(job, Kind::fstat,
                                             [&](sftp_aio* aio) {
                                                 return lib.sftp_aio_begin_stat(
                                                     sftp, job.temporary.c_str(), false, aio);
                                             }) &&
                                        pending.size() > before;
                    folder_looks[job.file->remote.parent_path().string()] = job.fstat_pending;
                }
            }
            return;
        }
        case Kind::fstat:
        {
            const SFTPAttributesUPtr attributes{lib.sftp_aio_wait_attributes(&request.aio)};
            job.fstat_pending = false;
            folder_looks[job.file->remote.parent_path().string()] = false;
            if (attributes && (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) && job.mode)
            {
                const auto made = static_cast<mode_t>(attributes->permissions & 07777);
                // If 0664 was asked for and 0644 was made, 0644 is added to the folder's bits.
                // This file still gets its mode change, but a later one of mode 0644 does not.
                // Bits are only ever added.
                creation_bits[job.file->remote.parent_path().string()] |= made & *job.mode;
                job.mode_known = made == *job.mode;
            }
            return;
        }
        case Kind::write:
        {
            // The bytes leave the window whether the write succeeded or not; without this, failed
            // writes would shrink it for the other files.
            in_flight -= request.length;
            --job.writes_pending;
            if (lib.sftp_aio_wait_write(&request.aio) < 0)
                fail(job, fmt::format("cannot write to remote file {}: {}",
                                      job.file->remote.string(), request_error()));
            return;
        }
        case Kind::chmod:
            if (lib.sftp_aio_wait_write(&request.aio) < 0)
                fail(job, fmt::format("cannot set permissions for remote file {}: {}",
                                      job.file->remote.string(), request_error()));
            return;
        case Kind::close:
        {
            // The turning point of a job: all its writes and its mode change have been answered by
            // now. Only a job without any error is renamed; otherwise the temporary copy is
            // removed and the target is left as it was.
            const bool closed = lib.sftp_aio_wait_write(&request.aio) >= 0;
            if (draining || job.to_fallback)
                return;
            if (!closed)
                fail(job, fmt::format("cannot write to remote file {}: {}",
                                      job.file->remote.string(), request_error()));
            if (job.read_failed)
                fail(job, fmt::format("cannot read from local file {}: {}",
                                      job.file->local.string(), "read error"));
            if (job.error.empty())
                rename(job);
            else
                remove_temporary(job);
            return;
        }
        case Kind::rename:
        {
            const bool renamed = lib.sftp_aio_wait_write(&request.aio) >= 0;
            if (draining)
                return;
            if (renamed)
            {
                job.finished = true;
                return;
            }
            // A server without the replacing rename refuses an existing target: it is removed
            // first, and the rename tried once more. Where renames replace, a failed one says
            // the target must stay.
            if (job.replacing && !job.renamed_once && !lib.sftp_rename_replaces(sftp))
            {
                // Allows a single retry, so a second refusal ends in the error below.
                job.renamed_once = true;
                if (send(job, Kind::unlink_target,
                         [&](sftp_aio* aio) {
                             return lib.sftp_aio_begin_unlink(sftp, job.file->remote.c_str(), aio);
                         }))
                {
                    // Sent right behind the removal without waiting for its reply. If sending
                    // fails, rename has already recorded the error and begun the cleanup, so
                    // returning is right in both cases.
                    rename(job);
                    return;
                }
            }
            fail(job, fmt::format("cannot replace remote file {}: {}", job.file->remote.string(),
                                  request_error()));
            remove_temporary(job);
            return;
        }
        case Kind::unlink_target:
            // The result is not looked at, because the rename that follows fails if the target is
            // still in the way.
            lib.sftp_aio_wait_write(&request.aio);
            return;
        case Kind::unlink_temporary:
            lib.sftp_aio_wait_write(&request.aio);
            // Set even if the removal was refused: the job has nothing left to send, and its
            // outcome was decided before.
            job.finished = true;
            return;
        }
    }

    Libssh& lib = Libssh::instance();
    sftp_session sftp;
    // Belongs to the caller, so what is learnt about a folder outlives this pipeline, unlike the
    // looks below.
    std::unordered_map<std::string, mode_t>& creation_bits;
    // The folders whose creation was looked at, and whether that look is still in flight: the
    // files created there meanwhile wait for it before their close, rather than each sending a
    // mode change that the look may show to be needless.
    std::map<std::string, bool> folder_looks;
    // A deque because the queued requests hold pointers to its elements: adding at the back and
    // removing at the front leave the others in place, which a vector would not.
    std::deque<Job> jobs;
    std::deque<Pending> pending;
    std::vector<char> buffer;
    std::size_t chunk = fallback_write;
    std::size_t most_files = files_in_flight;
    // The summed lengths of the writes in the queue, over all jobs.
    std::size_t in_flight = 0;
    bool lost = false;
};
} // namespace

// Runs the pipeline, then the fallback for each file it left over, one at a time. Returns false if
// a file failed or the connection was lost, and stops calling the fallback after a loss.
bool upload_files(sftp_session sftp, const std::vector<TreeFile>& files,
                  std::unordered_map<std::string, mode_t>& creation_bits,
                  const std::function<bool(const TreeFile&)>& fallback)
{
    std::vector<const TreeFile*> left_over;
    bool success = true;
    {
        // The block ends the pipeline before the fallbacks run. Its destructor waits for whatever
        // is still queued, so no reply of its requests can meet a call of libssh's own.
        Pipeline pipeline{sftp, creation_bits};
        success = pipeline.run(files, left_over);
    }
    for (const auto* file : left_over)
    {
        if (connection_lost(sftp))
            return false;
        // The fallback comes first in the expression, so one failed file does not keep the rest
        // from being tried.
        success = fallback(*file) && success;
    }
    return success;
}

// Lists up to 32 folders side by side, each going through open, repeated reads and close. The
// number given with a folder is the most entries worth reading. A folder that cannot be read, or
// has more, is missing from the result, so callers must take a missing folder as unknown and not
// as empty.
std::map<fs::path, Listing> list_directories(sftp_session sftp,
                                             const std::map<fs::path, std::size_t>& folders)
{
    auto& lib = Libssh::instance();
    struct Reading
    {
        // Points to the key in the caller's map, which must outlive the call.
        const fs::path* path;
        std::size_t most;
        sftp_file handle = nullptr;
        std::vector<SFTPListedEntry> entries;
        bool failed = false;
    };
    enum class Step
    {
        open,
        read,
        close
    };
    struct Request
    {
        sftp_aio aio;
        Reading* listing;
        Step step;
    };
    // Folders listed at once; each has one request in flight.
    constexpr std::size_t listings_in_flight = 32;

    std::deque<Reading> listings;
    std::deque<Request> pending;
    std::map<fs::path, Listing> result;
    // Folders with a request in flight. It is lowered once per folder: when its open fails, when
    // its close cannot be sent, or when its close is answered.
    std::size_t active = 0;
    const auto close = [&](Reading& listing)
    {
        sftp_aio aio = nullptr;
        if (lib.sftp_aio_begin_close(std::exchange(listing.handle, nullptr), &aio) == SSH_OK && aio)
            pending.push_back({aio, &listing, Step::close});
        else
        {
            listing.failed = true;
            --active;
        }
    };
    const auto read = [&](Reading& listing)
    {
        sftp_aio aio = nullptr;
        if (lib.sftp_aio_begin_readdir(listing.handle, &aio) == SSH_OK && aio)
            pending.push_back({aio, &listing, Step::read});
        else
        {
            // The folder was opened, so it still needs its close even though the listing is given
            // up.
            listing.failed = true;
            close(listing);
        }
    };

    auto next = folders.begin();
    for (;;)
    {
        while (active < listings_in_flight && next != folders.end())
        {
            auto& listing = listings.emplace_back(Reading{&next->first, next->second});
            ++next;
            sftp_aio aio = nullptr;
            // Nothing was opened and active was not raised yet, so the loop just goes on to the
            // next folder.
            if (lib.sftp_aio_begin_opendir(sftp, listing.path->c_str(), &aio) != SSH_OK || !aio)
            {
                listing.failed = true;
                continue;
            }
            pending.push_back({aio, &listing, Step::open});
            ++active;
        }
        if (pending.empty())
            break;

        auto request = pending.front();
        pending.pop_front();
        auto& listing = *request.listing;
        switch (request.step)
        {
        case Step::open:
            listing.handle = lib.sftp_aio_wait_open(&request.aio, listing.path->c_str());
            if (listing.handle)
                read(listing);
            else
            {
                listing.failed = true;
                --active;
            }
            break;
        case Step::read:
        {
            const auto got = lib.sftp_aio_wait_names(&request.aio, listing.entries);
            // "." and ".." come in every listing.
            if (got > 0 && listing.entries.size() <= listing.most + 2)
                read(listing);
            else
            {
                listing.failed = got != 0;
                close(listing);
            }
            break;
        }
        case Step::close:
            lib.sftp_aio_wait_write(&request.aio);
            if (!listing.failed)
            {
                // Creates the entry even when there are no names, which tells an empty folder from
                // one that could not be listed.
                auto& names = result[*listing.path];
                for (auto& entry : listing.entries)
                {
                    // Copied first, because the entry that is moved into the map holds the name as
                    // well.
                    auto name = entry.name;
                    names.emplace(std::move(name), std::move(entry));
                }
            }
            listing.entries.clear();
            --active;
            break;
        }
    }
    return result;
}

// Each result is true for a folder that was made, false for one that was already there, and empty
// for one that is neither; a failure is logged unless the connection is lost. The results keep the
// order of the paths.
std::vector<std::optional<bool>> make_directories(sftp_session sftp,
                                                  const std::vector<fs::path>& paths, mode_t mode)
{
    auto& lib = Libssh::instance();
    std::vector<std::optional<bool>> results(paths.size());
    // By depth: a folder's parent is made (or found) in an earlier round.
    std::map<std::size_t, std::vector<std::size_t>> by_depth;
    // The depth is the number of path elements: /srv/a has 3 and /srv/a/b has 4, so the first is
    // made one round earlier.
    for (std::size_t i = 0; i < paths.size(); ++i)
        by_depth[static_cast<std::size_t>(std::distance(paths[i].begin(), paths[i].end()))]
            .push_back(i);

    for (const auto& [depth, indexes] : by_depth)
    {
        std::vector<sftp_aio> made(indexes.size(), nullptr);
        for (std::size_t k = 0; k < indexes.size(); ++k)
            if (lib.sftp_aio_begin_mkdir(sftp, paths[indexes[k]].c_str(), mode, &made[k]) < 0)
                made[k] = nullptr;
        // The folders that could not be made, each with why, looked at together: a version 3
        // server answers a plain failure for a folder that exists.
        std::vector<std::pair<std::size_t, std::string>> refused;
        for (std::size_t k = 0; k < indexes.size(); ++k)
        {
            if (made[k] && lib.sftp_aio_wait_write(&made[k]) >= 0)
                results[indexes[k]] = true;
            else
                refused.emplace_back(indexes[k], lib.sftp_request_error(sftp));
        }
        std::vector<sftp_aio> looks(refused.size(), nullptr);
        // Links are followed here, so a link to a folder counts as a folder that exists.
        for (std::size_t k = 0; k < refused.size(); ++k)
            if (lib.sftp_aio_begin_stat(sftp, paths[refused[k].first].c_str(), true, &looks[k]) < 0)
                looks[k] = nullptr;
        for (std::size_t k = 0; k < refused.size(); ++k)
        {
            const auto& [i, error] = refused[k];
            const SFTPAttributesUPtr attributes{looks[k] ? lib.sftp_aio_wait_attributes(&looks[k])
                                                         : nullptr};
            if (attributes && attributes->type == SSH_FILEXFER_TYPE_DIRECTORY)
                results[i] = false;
            else if (!connection_lost(sftp))
                logging::log_error(category, "cannot create remote directory {:?}: {}",
                                   paths[i].string(), error.empty() ? "request failed" : error);
        }
    }
    return results;
}

// Makes the folders that are missing and lists those where that saves requests. Each round uses
// the listings of the one before: a folder its parent's listing shows needs no request to make it.
// Folders made here go into result.made without a listing, as they start empty. One that cannot be
// made clears success, and the others are still tried.
Folders prepare_folders(sftp_session sftp, const fs::path& target,
                        const std::vector<fs::path>& folders,
                        const std::map<fs::path, std::pair<std::size_t, std::size_t>>& entries,
                        mode_t mode)
{
    Folders result;
    const auto going_in = [&](const fs::path& folder)
    {
        const auto found = entries.find(folder);
        return found == entries.end() ? std::pair<std::size_t, std::size_t>{} : found->second;
    };
    // A folder is listed when that spares more than the listing's four requests: a look at each
    // file, a making and a look at each folder. A listing much longer than what goes in is left.
    const auto worth_listing = [&](const fs::path& folder)
    {
        const auto [files, subfolders] = going_in(folder);
        return files > 0 || subfolders > 1;
    };
    const auto list = [&](const std::vector<fs::path>& paths)
    {
        std::map<fs::path, std::size_t> most;
        for (const auto& path : paths)
        {
            const auto [files, subfolders] = going_in(path);
            // For 10 files and 2 subfolders the limit is 4 * 12 + 256 = 304 entries.
            most[path] = 4 * (files + subfolders) + 256;
        }
        for (auto& [path, listing] : list_directories(sftp, most))
            result.listings[path] = std::move(listing);
    };

    list({target});
    // A target that holds nothing but the dot entries is treated like a folder just made, and its
    // listing is dropped. A target that could not be listed is not, since nothing is known of it.
    if (const auto listing = result.listings.find(target);
        listing != result.listings.end() && listing->second.size() <= 2 &&
        std::all_of(listing->second.begin(), listing->second.end(),
                    [](const auto& entry) { return entry.first == "." || entry.first == ".."; }))
    {
        result.made.insert(target);
        result.listings.erase(listing);
    }

    std::map<std::size_t, std::vector<fs::path>> by_depth;
    for (const auto& folder : folders)
        by_depth[static_cast<std::size_t>(std::distance(folder.begin(), folder.end()))].push_back(
            folder);
    for (const auto& [depth, paths] : by_depth)
    {
        std::vector<fs::path> to_make;
        std::vector<fs::path> to_list;
        for (const auto& path : paths)
        {
            const SFTPListedEntry* listed = nullptr;
            if (const auto parent = result.listings.find(path.parent_path());
                parent != result.listings.end())
                if (const auto entry = parent->second.find(path.filename().string());
                    entry != parent->second.end())
                    listed = &entry->second;
            // A link is listed with its own type, so it takes the other branch: making it is
            // refused, and the look that follows links then finds the folder behind it.
            if (listed && listed->type == SSH_FILEXFER_TYPE_DIRECTORY)
            {
                if (listed->permissions)
                    result.modes[path] = static_cast<mode_t>(*listed->permissions);
                if (worth_listing(path))
                    to_list.push_back(path);
            }
            else
                to_make.push_back(path);
        }
        const auto made = make_directories(sftp, to_make, mode);
        for (std::size_t i = 0; i < to_make.size(); ++i)
        {
            if (!made[i])
                result.success = false;
            else if (*made[i])
                result.made.insert(to_make[i]);
            else if (worth_listing(to_make[i]))
                to_list.push_back(to_make[i]);
        }
        // Without a connection the deeper rounds could only fail.
        if (connection_lost(sftp))
            break;
        // Must come at the end of the round, as the next depth looks for its folders in these
        // listings.
        list(to_list);
    }
    return result;
}

// Sends all the changes before waiting for the first, so many folders cost about one round trip.
// Request i belongs to mode i, and one that could not be sent is kept as null to hold its place
// and count as a failure.
bool set_modes(sftp_session sftp, const std::vector<std::pair<fs::path, mode_t>>& modes)
{
    auto& lib = Libssh::instance();
    std::vector<sftp_aio> requests;
    for (const auto& [path, mode] : modes)
    {
        sftp_aio aio = nullptr;
        requests.push_back(
            lib.sftp_aio_begin_chmod_path(sftp, path.c_str(), mode, &aio) < 0 ? nullptr : aio);
    }
    bool success = true;
    for (std::size_t i = 0; i < modes.size(); ++i)
    {
        if (requests[i] && lib.sftp_aio_wait_write(&requests[i]) >= 0)
            continue;
        success = false;
        // Goes on instead of returning, because the requests still held must be waited for to be
        // freed. Only the logging is left out once the connection is lost.
        if (connection_lost(sftp))
            continue;
        logging::log_error(category, "cannot set permissions for remote directory {}: {}",
                           modes[i].first.string(), lib.sftp_request_error(sftp));
    }
    return success;
}
} // namespace kestrovia::sftp_detail
