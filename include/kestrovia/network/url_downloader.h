// The one HTTP(S) client of the daemon: index documents into memory, image files onto disk with
// progress, and the Last-Modified date of a resource. Every call blocks its thread, runs its own
// event loop and may run on any thread, several at once; a QCoreApplication must exist.
//
// Each call builds a network access manager of its own through NetworkManagerFactory (the seam
// that tests replace) and ends a transfer that stays idle past the time-out. Names under ".invalid"
// (the placeholder image servers) are never looked up, and only https addresses are fetched ("http"
// becomes "https"; "file:", "data:" and the like fail with DownloadException unread). The authorities trusted are the system's
// and those of SSL_CERT_FILE (trusted_certificates.h), through which the tests' HTTPS server
// (tests/support/https_server.h) is trusted.
#pragma once

#include <kestrovia/network/download_exception.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kestrovia
{
class NamedFd;

namespace detail
{
struct RequestFailure;
}

// Called with (download type, percentage); returning false stops the download.
using ProgressMonitor = std::function<bool(int, int)>;

// The whole percentage of a file download that has received `received` bytes of `total` (-1 when
// the server gave no length, in which case the expected `size` stands in). A negative size gives
// itself: there is nothing to report. A total of 0 or less gives -1.
int download_percentage(std::int64_t size, std::int64_t received, std::int64_t total);

class URLDownloader : private DisabledCopyMove
{
public:
    // The disk cache lives in "network-cache" below cache_dir; an empty cache_dir means none.
    URLDownloader(const QString& cache_dir, std::chrono::milliseconds timeout);
    explicit URLDownloader(std::chrono::milliseconds timeout);
    virtual ~URLDownloader() = default;

    // Writes the body of url into the file open on file.fd, from its start; file.path names it
    // in messages, and is unlinked (never followed) when the download fails or is stopped. The
    // name is never opened: whatever stands under it now is not what the caller created. size
    // is the expected size in bytes (negative when unknown); download_type is handed back to
    // the monitor unchanged.
    virtual void download_to(const QUrl& url, const NamedFd& file, std::int64_t size,
                             int download_type, const ProgressMonitor& monitor);
    // The whole body. With is_force_update_from_network the first attempt bypasses the cache.
    virtual QByteArray download(const QUrl& url, bool is_force_update_from_network);
    virtual QByteArray download(const QUrl& url);
    // The resource's Last-Modified header; an invalid date-time when the server sends none.
    virtual QDateTime last_modified(const QUrl& url);
    // Ends every running and later download with AbortedDownloadException. Never undone.
    virtual void abort_all_downloads();

    const QString& cache_directory() const noexcept { return cache_dir_path; }

private:
    using ProgressAction = std::function<void(QNetworkReply*, qint64, qint64)>;
    using DataAction = std::function<void(QNetworkReply*, QTimer&)>;
    using Action = std::function<void()>;

    struct GetActions
    {
        ProgressAction on_progress;
        DataAction on_data;
        Action on_error;
        // Run before the attempt from the cache, so that it starts from nothing.
        Action on_retry;
    };

    // One GET, and at most one retry from the disk cache alone.
    QByteArray perform_get(QNetworkAccessManager& manager, const QUrl& url,
                           QNetworkRequest::CacheLoadControl cache_mode, const GetActions& actions,
                           std::atomic_bool& abort_flag);
    QByteArray retry_failed_get(QNetworkAccessManager& manager, const QUrl& url,
                                QNetworkRequest::CacheLoadControl cache_mode,
                                const GetActions& actions, std::atomic_bool& abort_flag,
                                const detail::RequestFailure& failure);

    std::atomic_bool abort_downloads{false};
    QString cache_dir_path;
    std::chrono::milliseconds timeout;
};
} // namespace kestrovia
