/*
 * Fetches the release description in a thread of its own, parses it and emits latest_release_found
 * if both steps succeed. Failures end in the log instead of leaving run, so a listener hears
 * nothing of them. Another thread may call abort, which reaches the running download through the
 * downloader pointer.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/platform/update/latest_release_checker.h>

#include <boost/json.hpp>

#include <chrono>

namespace kestrovia
{
namespace
{
constexpr auto category = "update";
constexpr std::chrono::milliseconds download_timeout{60000};
} // namespace

LatestReleaseChecker::LatestReleaseChecker(QString url) : url{std::move(url)} {}

void LatestReleaseChecker::abort()
{
    // The flag is set before the pointer is read, while run sets the pointer before it reads the
    // flag. Swapping either pair could let an abort go unnoticed by both.
    aborted = true;
    if (auto* active = downloader.load())
        active->abort_all_downloads();
}

void LatestReleaseChecker::run()
{
    try
    {
        URLDownloader url_downloader{download_timeout};
        downloader = &url_downloader;
        // An abort that came before the downloader existed still ends this check.
        if (aborted)
            url_downloader.abort_all_downloads();
        const auto body = url_downloader.download(url);
        downloader = nullptr;

        // A body that is not JSON, or lacks a required member, throws here and is logged below as
        // a parse error.
        const auto latest = boost::json::value_to<NewReleaseInfo>(
            boost::json::parse(std::string_view{body.constData(), std::size_t(body.size())}));
        logging::log_debug(category, "Latest Kestrovia release available is version {}",
                           latest.version);
        emit latest_release_found(latest);
    }
    catch (const AbortedDownloadException& e)
    {
        downloader = nullptr;
        logging::log_debug(category, "Release check stopped: {}", e.what());
    }
    catch (const DownloadException& e)
    {
        downloader = nullptr;
        logging::log_warning(category, "Failed to fetch update info: {}", e.what());
    }
    catch (const std::exception& e)
    {
        downloader = nullptr;
        logging::log_error(category, "Failed to parse update info: {}", e.what());
    }
}
} // namespace kestrovia
