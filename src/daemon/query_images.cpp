// The family's queries of the images and what keeps the images current: `find`, the wait for the
// refresh of the image indexes that find and wait_ready share, the refresh of every index, and
// the refresh timer's step over the vault's source images.
#include "daemon_calls.h"
#include "daemon_status.h"
#include "legacy_driver_notice.h"
#include "query_requests.h"

#include <kestrovia/daemon/async_periodic_task.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/network/download_exception.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/vm_factory.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <set>
#include <utility>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
// Applied through substr, which returns an id shorter than 12 characters whole.
constexpr std::size_t short_id_length = 12;

// The last percentage logged by the image refresh, shared by every run and image.
std::atomic_int last_logged_percentage{-1};

// Adds one entry to the reply for the image, labelled with `remote` as the caller chose to show
// it; an empty `remote` leaves the image unlabelled. An image without aliases is left out, so
// find_images sets the aliases of its search results before it calls this.
void append_image_info(google::protobuf::RepeatedPtrField<FindReply::ImageInfo>& images,
                       const std::string& remote, const VMImageInfo& info)
{
    if (info.aliases.empty())
        return;
    auto& entry = *images.Add();
    for (const auto& alias : info.aliases)
        entry.add_aliases(alias);
    entry.set_os(info.os);
    entry.set_release(info.release_title);
    entry.set_version(info.version);
    entry.set_codename(info.release_codename);
    entry.set_remote_name(remote);
}
} // namespace

// Blocks its thread until `run` ends, so it is called from the worker that
// run_after_manifest_update starts and not from the event loop.
void QueryRequests::wait_for_manifest_update(QFuture<void> run, bool force)
{
    // Raises what the run failed with, as it was thrown.
    manifest_refresh_task.wait_for(run);

    // Reached only when the awaited run succeeded: a failed one throws above, and then even a
    // forced request downloads nothing itself.
    if (!force)
        return;
    logging::log_debug("async task", "fetch manifest from the internet");
    update_manifests_all(config, true);
}

// Runs `work` on a worker and hands it a function that waits for the indexes, so that `work`
// decides what to do before the wait and which of its failures to handle itself. `context`, and
// whatever `work` points to, must live until the worker is done, well after this method has
// returned.
void QueryRequests::run_after_manifest_update(bool force, DaemonRpcContext* context,
                                              ManifestWork work)
{
    // Taken before the task is stopped, so the worker waits for the run that was current when the
    // request came in.
    auto run = manifest_refresh_task.current_run();
    if (force)
        manifest_refresh_task.stop();
    // The timer runs again however the refresh ends.
    auto* watcher = runner.watch_async_operation(
        [this, force](const AsyncOperationStatus&)
        {
            if (force)
                manifest_refresh_task.start();
        });
    // The future is set after the watcher has its callback, so a run that ends at once is still
    // noticed and the timer started again.
    watcher->setFuture(hand_over::run(
        watcher,
        [this, run, force, context, work = std::move(work)]() -> AsyncOperationStatus
        {
            // The callers' own try blocks have been left by the time this runs, so a failure of
            // the wait or of `work` has to become a status here.
            try
            {
                return {work([this, &run, force] { wait_for_manifest_update(run, force); }),
                        context};
            }
            catch (...)
            {
                return {status_of_current(failures::precondition), context};
            }
        }));
}

// The wait for the image indexes, a forced download of them and the search run on a worker: a
// refresh that takes its time holds up no other request.
void QueryRequests::find(const FindRequest* request, ServerStream<FindReply, FindRequest>* server,
                         DaemonRpcContext* context)
{
    // Covers only the warning and the start of the worker; what find_images throws later is turned
    // into a status by run_after_manifest_update.
    try
    {
        send_legacy_driver_warning(server);
        run_after_manifest_update(request->force_manifest_network_download(), context,
                                  [this, request, server](const std::function<void()>& wait)
                                  { return find_images(*request, *server, wait); });
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

// Takes one of three paths: a search, with or without a remote; the listing of one remote; or the
// listing of every host. Each waits for the indexes before it reads images, and a failed wait
// leaves as an exception.
grpc::Status QueryRequests::find_images(const FindRequest& find_request,
                                        ServerStream<FindReply, FindRequest>& server,
                                        const std::function<void()>& wait_for_indexes)
{
    const auto* request = &find_request;
    FindReply reply;
    auto& images = *reply.mutable_images_info();
    const auto& search = request->search_string();
    const auto& remote = request->remote_name();

    if (!search.empty())
    {
        // The host itself is not used. The lookup stands before the wait and outside the try
        // below, so if it throws, the request fails early instead of ending in a logged warning
        // and an empty list.
        if (!remote.empty())
            config.vault->image_host_for(remote);
        wait_for_indexes();

        std::vector<std::pair<std::string, VMImageInfo>> found;
        try
        {
            // A failure here leaves `found` empty, and the client gets an OK reply without images.
            found = config.vault->all_info_for(
                Query{"", search, false, remote, Query::by_alias, request->allow_unsupported()});
        }
        catch (const std::exception& e)
        {
            logging::log_warning(
                category, "An unexpected error occurred while fetching images matching \"{}\": {}",
                search, e.what());
        }

        for (auto& [image_remote, info] : found)
        {
            // Shows the name that was searched for when it is an alias of the image, and otherwise
            // the start of its id: a search for "abc" that matched id "abcdef0123456789" is listed
            // as "abcdef012345".
            if (std::find(info.aliases.begin(), info.aliases.end(), search) != info.aliases.end())
                info.aliases = {search};
            else
                info.aliases = {info.id.substr(0, short_id_length)};
            // A requested remote is always shown. Without one, a single match needs no label, and
            // among several the "release" ones go without: matches from "release" and "daily" are
            // shown as "" and "daily".
            const auto shown = !remote.empty()                                  ? image_remote
                               : found.size() <= 1 || image_remote == "release" ? std::string{}
                                                                                : image_remote;
            append_image_info(images, shown, info);
        }
    }
    else if (!remote.empty())
    {
        wait_for_indexes();
        auto* host = config.vault->image_host_for(remote);
        for (const auto& info : host->all_images_for(remote, request->allow_unsupported()))
            append_image_info(images, remote, info);
    }
    else
    {
        wait_for_indexes();
        for (const auto& host : config.image_hosts)
        {
            // Made anew for each host, so a release title is listed once per host, from the first
            // entry that passes the filter, but may come up again from another host.
            std::set<std::string> seen;
            host->for_each_entry_do(
                [&](const std::string& entry_remote, const VMImageInfo& info)
                {
                    if (entry_remote == "tolvcraft" ||
                        (!info.supported && !request->allow_unsupported()) ||
                        info.aliases.empty() || seen.contains(info.release_title))
                        return;
                    append_image_info(images, entry_remote, info);
                    seen.insert(info.release_title);
                });
        }
    }

    // Written once on each path, even with no images in it.
    server.Write(reply);
    return grpc::Status::OK;
}

// Returns when every host has finished, whatever failed. The tasks refer to the elements of
// `config.image_hosts`, which must therefore not change meanwhile.
void QueryRequests::update_manifests_all(const DaemonConfig& config, bool force)
{
    // The hosts refresh in parallel; each one serialises its own refreshes.
    std::vector<std::future<void>> refreshes;
    for (const auto& host : config.image_hosts)
        refreshes.push_back(
            std::async(std::launch::async, [&host, force] { host->update_manifests(force); }));

    std::exception_ptr first_failure;
    for (auto& refresh : refreshes)
    {
        try
        {
            refresh.get();
        }
        catch (...)
        {
            // Keeps the first failure in the order of the hosts, not of time: if the second and
            // third fail, the second's is rethrown and the third's dropped.
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

void QueryRequests::refresh_images()
{
    // The check and the assignment below are separate steps, so calls must not overlap; a call
    // during a run is skipped, not queued.
    if (image_refresh_future.isRunning())
    {
        logging::log_info(category, "Image updater already running. Skipping…");
        return;
    }

    image_refresh_future = hand_over::run(
        &image_refresh_future,
        [&config = config]
        {
            auto& vault = *config.vault;
            auto& factory = *config.factory;
            try
            {
                vault.prune_expired_images();
            }
            catch (const std::exception& e)
            {
                // Nobody reads this run's future: a failure that is not logged here is lost.
                logging::log_error(category, "Error pruning images: {}", e.what());
                // A failed prune ends the run, and the images are not updated this time.
                return;
            }

            try
            {
                vault.update_images([&factory](const VMImage& image)
                                    { return factory.prepare_source_image(image); },
                                    [](int, int percentage)
                                    {
                                        // Logs multiples of ten, and a repeated one once: 10, 10,
                                        // 11, 20 gives 10% and 20%.
                                        if (percentage % 10 == 0 &&
                                            percentage != last_logged_percentage.load())
                                        {
                                            logging::log_info(category, "  {}%", percentage);
                                            last_logged_percentage = percentage;
                                        }
                                        return true;
                                    });
            }
            catch (const std::exception& e)
            {
                logging::log_error(category, "Error updating images: {}", e.what());
            }
        });
}

// The Daemon's own: it waits for the image indexes as find does.
void QueryRequests::wait_ready(const WaitReadyRequest*,
                               ServerStream<WaitReadyReply, WaitReadyRequest>*,
                               DaemonRpcContext* context)
{
    try
    {
        // Without force this waits for the current run and starts no download of its own.
        run_after_manifest_update(
            false, context,
            [](const std::function<void()>& wait)
            {
                logging::log_debug(category, "Checking connection to image servers...");
                try
                {
                    wait();
                }
                catch (const DownloadException& e)
                {
                    // Only a download failure becomes NOT_FOUND; others pass on to
                    // run_after_manifest_update and its precondition status.
                    logging::log_warning(category, "Failed to connect to image servers: {}",
                                         e.what());
                    return grpc::Status{grpc::StatusCode::NOT_FOUND,
                                        "cannot connect to the image servers"};
                }
                logging::log_debug(category, "Successfully connected to image servers.");
                return grpc::Status::OK;
            });
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

void Daemon::wait_ready(const WaitReadyRequest* request,
                        ServerStream<WaitReadyReply, WaitReadyRequest>* server,
                        DaemonRpcContext* context)
{
    query_requests->wait_ready(request, server, context);
}

void QueryRequests::join_image_refresh()
{
    // Concerns the latest run alone, which is enough because refresh_images starts none while
    // another is running.
    hand_over::acquire(&image_refresh_future);
}
} // namespace kestrovia
