/*
 * Refreshes the image hosts' manifests and the vault's images. The manifest update blocks its
 * caller until every host is done and passes a failure on by exception, while the image refresh
 * hands its work over to a background run and reports failures in the log. At most one such run is
 * kept in image_refresh_future.
 */
#include "daemon_calls.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/vm_factory.h>

#include <atomic>
#include <exception>
#include <future>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";

// The last percentage logged by the image refresh, shared by every run and image.
std::atomic_int last_logged_percentage{-1};
} // namespace

void Daemon::update_manifests_all(bool force)
{
    // The hosts refresh in parallel; each one serialises its own refreshes.
    std::vector<std::future<void>> refreshes;
    // The tasks hold `host` by reference, into config->image_hosts, so that container must not
    // change until all of them have ended.
    for (const auto& host : config->image_hosts)
        refreshes.push_back(
            std::async(std::launch::async, [&host, force] { host->update_manifests(force); }));

    std::exception_ptr first_failure;
    // Every future is collected even after a failure, so no host's refresh is cut short. The
    // exception kept is the first in host order, not in time: if the third host fails and then the
    // second, the caller gets the second's, and the third's is dropped.
    for (auto& refresh : refreshes)
    {
        try
        {
            refresh.get();
        }
        catch (...)
        {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

void Daemon::refresh_images()
{
    // A call made during a run is dropped, not queued.
    if (image_refresh_future.isRunning())
    {
        logging::log_info(category, "Image updater already running. Skipping…");
        return;
    }

    image_refresh_future = hand_over::run(
        &image_refresh_future,
        [this]
        {
            auto& vault = *config->vault;
            auto& factory = *config->factory;
            try
            {
                vault.prune_expired_images();
            }
            catch (const std::exception& e)
            {
                // Nobody reads this run's future: a failure that is not logged here is lost.
                logging::log_error(category, "Error pruning images: {}", e.what());
                // A failed prune ends the run, so no image is updated until a later call.
                return;
            }

            try
            {
                vault.update_images([&factory](const VMImage& image)
                                    { return factory.prepare_source_image(image); },
                                    [](int, int percentage)
                                    {
                                        // Logs a multiple of ten once while it repeats: 10, 10,
                                        // 11, 20 gives two lines. The initial -1 lets a first 0
                                        // through.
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
} // namespace kestrovia
