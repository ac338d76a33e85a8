#include <kestrovia/logging/log.h>
#include <kestrovia/network/network_manager_factory.h>
#include <kestrovia/network/trusted_certificates.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/version.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>
#include <QTimer>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace kestrovia
{
namespace detail
{
// Why an attempt failed: the network error, its text, and whether the idle timer still ran.
struct RequestFailure
{
    QNetworkReply::NetworkError error;
    std::string text;
    bool timer_active;
};
} // namespace detail

namespace
{
constexpr auto category = "url downloader";

// Shared by every file download of the process: a percentage is reported once, also across
// consecutive downloads.
std::atomic<int> last_reported_progress{-1};

const QString& user_agent()
{
    static const QString agent = QString::fromStdString(
        fmt::format("Kestrovia/{} ({}; {})", version_string, platform::host_version(),
                    QSysInfo::currentCpuArchitecture().toStdString()));
    return agent;
}

QUrl to_https_url(const QUrl& url)
{
    auto https_url = url;
    if (url.scheme() == QStringLiteral("http"))
        https_url.setScheme(QStringLiteral("https"));
    return https_url;
}

// An address as it may be logged or shown: a password in it (a private mirror's) stays out.
std::string url_text(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword).toStdString();
}

// The network library's own text may name the address whole, password and all.
QString without_password(QString text, const QUrl& url)
{
    if (url.password().isEmpty())
        return text;
    const auto shown = QString::fromStdString(url_text(url));
    for (const auto format : {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded})
        text.replace(url.toString(format), shown);
    return text;
}

struct ReplyDeleter
{
    void operator()(QNetworkReply* reply) const { delete reply; }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

void wait_for_reply(QNetworkReply* reply, QTimer& timer)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, reply,
                     [reply, &timer]
                     {
                         timer.stop();
                         reply->abort();
                     });
    timer.start();
    if (!reply->isFinished())
        loop.exec();
}

// Names under .invalid never resolve (RFC 6761): they are the placeholders of servers that an
// installation has not configured, and asking a name server about them would only send traffic
// off the machine.
bool names_reserved_invalid_host(const QUrl& url)
{
    const auto host = url.host().toLower();
    return host == QStringLiteral("invalid") || host.endsWith(QStringLiteral(".invalid"));
}

// The addresses come from image indexes, which any server can write. The network library would
// also read "file:" and "data:" addresses: an index could have the daemon copy a local file
// (or read a device or a pipe without end) into its cache. Only web servers are asked.
void refuse_unless_https(const QUrl& request_url)
{
    if (request_url.scheme() != QStringLiteral("https"))
        throw DownloadException{url_text(request_url),
                                "only addresses of web servers (https, or http fetched over "
                                "https) are downloaded"};
}

detail::RequestFailure refused_lookup(const QUrl& url)
{
    return {QNetworkReply::HostNotFoundError,
            fmt::format("Host {} not found", url.host().toStdString()), false};
}

detail::RequestFailure failure_of(const QNetworkReply& reply, const QTimer& timer)
{
    // The idle timer aborts the reply after stopping itself, and nothing else aborts a reply
    // with the timer stopped: the library's "Operation canceled" would tell the user that they
    // cancelled what in fact timed out.
    const bool timed_out =
        !timer.isActive() && reply.error() == QNetworkReply::OperationCanceledError;
    auto text = timed_out ? fmt::format("timed out: nothing came from the server for {} ms",
                                        timer.intervalAsDuration().count())
                          : without_password(without_password(reply.errorString(), reply.url()),
                                             reply.request().url())
                                .toStdString();
    return {reply.error(), std::move(text), timer.isActive()};
}

void log_failure(const detail::RequestFailure& failure)
{
    const auto* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(failure.error);
    logging::log_debug(category, "Qt error {}: {}", name ? name : "UnknownNetworkError",
                       failure.text);
    logging::log_debug(category, "download_timeout is {}active", failure.timer_active ? "" : "in");
}

std::unique_ptr<QTimer> make_timer(std::chrono::milliseconds timeout)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(timeout);
    return timer;
}

} // namespace

int download_percentage(std::int64_t size, std::int64_t received, std::int64_t total)
{
    if (total == -1 && size > 0)
        total = size;
    if (size < 0)
        return static_cast<int>(size);
    if (total <= 0)
        return -1; // nothing to divide by: the length is unknown
    return static_cast<int>((100 * received + total / 2) / total);
}

URLDownloader::URLDownloader(const QString& cache_dir, std::chrono::milliseconds timeout)
    : cache_dir_path{cache_dir.isEmpty()
                         ? QString{}
                         : QDir{cache_dir}.filePath(QStringLiteral("network-cache"))},
      timeout{timeout}
{
    trust_certificates_from_environment();
}

URLDownloader::URLDownloader(std::chrono::milliseconds timeout) : URLDownloader{QString{}, timeout}
{
}

QByteArray URLDownloader::perform_get(QNetworkAccessManager& manager, const QUrl& url,
                                      QNetworkRequest::CacheLoadControl cache_mode,
                                      const GetActions& actions, std::atomic_bool& abort_flag)
{
    const auto request_url = to_https_url(url);
    if (cache_mode != QNetworkRequest::AlwaysCache && names_reserved_invalid_host(request_url))
        return retry_failed_get(manager, url, cache_mode, actions, abort_flag,
                                refused_lookup(request_url));

    const auto timer = make_timer(timeout);
    QNetworkRequest request{request_url};
    request.setRawHeader("Connection", "Keep-Alive");
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, cache_mode);
    request.setHeader(QNetworkRequest::UserAgentHeader, user_agent());

    ReplyPtr reply{manager.get(request)};
    auto* raw_reply = reply.get();
    if (actions.on_progress)
        QObject::connect(raw_reply, &QNetworkReply::downloadProgress, raw_reply,
                         [&actions, raw_reply](qint64 received, qint64 total)
                         { actions.on_progress(raw_reply, received, total); });
    if (actions.on_data)
        QObject::connect(raw_reply, &QNetworkReply::readyRead, raw_reply,
                         [&actions, raw_reply, &timer] { actions.on_data(raw_reply, *timer); });

    wait_for_reply(raw_reply, *timer);

    if (reply->error() != QNetworkReply::NoError)
        return retry_failed_get(manager, url, cache_mode, actions, abort_flag,
                                failure_of(*raw_reply, *timer));

    logging::log_trace(category, "Found {} in cache: {}", url_text(url),
                       reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool());
    return reply->readAll();
}

QByteArray URLDownloader::retry_failed_get(QNetworkAccessManager& manager, const QUrl& url,
                                           QNetworkRequest::CacheLoadControl cache_mode,
                                           const GetActions& actions, std::atomic_bool& abort_flag,
                                           const detail::RequestFailure& failure)
{
    log_failure(failure);
    const auto request_url = url_text(to_https_url(url));

    if (failure.error == QNetworkReply::ProxyAuthenticationRequiredError || abort_flag)
    {
        if (actions.on_error)
            actions.on_error();
        throw AbortedDownloadException{failure.text};
    }

    if (cache_mode == QNetworkRequest::AlwaysCache)
    {
        if (actions.on_error)
            actions.on_error();
        logging::log_error(category, "Failed to get {}: {}", request_url, failure.text);
        throw DownloadException{request_url, failure.text};
    }

    logging::log_warning(category, "Failed to get {}: {} - trying cache.", request_url,
                         failure.text);
    if (actions.on_retry)
        actions.on_retry();
    try
    {
        return perform_get(manager, url, QNetworkRequest::AlwaysCache, actions, abort_flag);
    }
    catch (const DownloadException&)
    {
        // The cache not holding the resource says nothing of why it could not be fetched: the
        // caller hears the server's answer (a 404, a connection cut off, a time-out).
        throw DownloadException{request_url, failure.text};
    }
}

void URLDownloader::download_to(const QUrl& url, const NamedFd& target, std::int64_t size,
                                int download_type, const ProgressMonitor& monitor)
{
    const auto& file_ops = FileOps::instance();
    try
    {
        refuse_unless_https(to_https_url(url));
    }
    catch (const DownloadException&)
    {
        std::error_code ignored;
        file_ops.remove(target.path, ignored);
        throw;
    }
    const auto file_name = target.path.string();
    // The descriptor stays the caller's: the file is theirs to keep or to close.
    QFile file;
    if (target.fd == -1 ||
        !file.open(target.fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle) ||
        !file_ops.resize(file, 0) || !file_ops.seek(file, 0))
        throw std::runtime_error{fmt::format("unable to write to file \"{}\"", file_name)};

    std::atomic_bool abort_download{false};
    // Why the file could not be written, which the download then gives instead of its abort.
    std::optional<std::string> write_failure;
    const auto failed_write = [&write_failure, &file_name] {
        return fmt::format("Cannot write {}: {}", file_name,
                           write_failure_reason(file_name, errno));
    };

    GetActions actions;
    actions.on_progress = [this, &abort_download, size, download_type,
                           &monitor](QNetworkReply* reply, qint64 received, qint64 total)
    {
        if (received == 0)
            return;
        const int percentage = download_percentage(size, received, total);

        // Once set, the flag stays set: a failed write must not be undone by a later report.
        if (abort_downloads)
            abort_download = true;
        else if (percentage != last_reported_progress.load())
            abort_download = !monitor(download_type, percentage) || abort_download;
        last_reported_progress = percentage;

        if (abort_download)
            reply->abort();
    };
    actions.on_data = [this, &abort_download, &file, &file_ops, &write_failure,
                       &failed_write](QNetworkReply* reply, QTimer& timer)
    {
        if (abort_download || abort_downloads)
        {
            abort_download = true;
            reply->abort();
            return;
        }
        if (!timer.isActive())
            return;

        timer.stop();
        if (file_ops.write(file, reply->readAll()) < 0)
        {
            write_failure = failed_write();
            logging::log_debug(category, "{}", *write_failure);
            abort_download = true;
            reply->abort();
        }
        timer.start();
    };
    // Unlinking the name never follows it; the content written so far goes with it, or, where
    // the name now holds something else, is cut away, so that no torn file stays anywhere.
    actions.on_error = [&file, &file_ops, &target]
    {
        std::error_code ignored;
        file_ops.remove(target.path, ignored);
        file_ops.resize(file, 0);
    };
    // The attempt from the cache delivers the whole body again: whatever the failed attempt
    // wrote must go, or the file would hold a torn prefix followed by the full body.
    actions.on_retry = [&file, &file_ops]
    {
        file_ops.resize(file, 0);
        file_ops.seek(file, 0);
    };

    const auto manager = NetworkManagerFactory::instance().make_network_manager(cache_dir_path);
    QByteArray rest;
    try
    {
        rest = perform_get(*manager, url, QNetworkRequest::PreferNetwork, actions, abort_download);
    }
    catch (const AbortedDownloadException&)
    {
        // The download was stopped because its file could not take more: that is the reason.
        if (write_failure)
            throw std::runtime_error{*write_failure};
        throw;
    }
    // A stop asked for at the last progress report comes when nothing is left to abort; the
    // caller asked for no file, so it gets none.
    if (abort_download)
    {
        actions.on_error();
        if (write_failure)
            throw std::runtime_error{*write_failure};
        throw AbortedDownloadException{"Operation canceled"};
    }
    // What the file still holds in its buffer must reach the disk too, or the image is short.
    if ((!rest.isEmpty() && file_ops.write(file, rest) < 0) || !file_ops.flush(file))
    {
        const auto failure = failed_write();
        actions.on_error();
        throw std::runtime_error{failure};
    }
}

QByteArray URLDownloader::download(const QUrl& url, bool is_force_update_from_network)
{
    refuse_unless_https(to_https_url(url));
    GetActions actions;
    actions.on_data = [this](QNetworkReply* reply, QTimer& timer)
    {
        if (abort_downloads)
            reply->abort();
        else
            timer.start();
    };

    const auto manager = NetworkManagerFactory::instance().make_network_manager(cache_dir_path);
    return perform_get(*manager, url,
                       is_force_update_from_network ? QNetworkRequest::AlwaysNetwork
                                                    : QNetworkRequest::PreferNetwork,
                       actions, abort_downloads);
}

QByteArray URLDownloader::download(const QUrl& url)
{
    return download(url, false);
}

QDateTime URLDownloader::last_modified(const QUrl& url)
{
    const auto request_url = to_https_url(url);
    const auto fail = [&request_url](const detail::RequestFailure& failure)
    {
        log_failure(failure);
        logging::log_error(category, "Cannot retrieve headers for {}: {}", url_text(request_url),
                           failure.text);
        return DownloadException{url_text(request_url), failure.text};
    };
    refuse_unless_https(request_url);
    if (names_reserved_invalid_host(request_url))
        throw fail(refused_lookup(request_url));

    const auto manager = NetworkManagerFactory::instance().make_network_manager(cache_dir_path);
    const auto timer = make_timer(timeout);
    QNetworkRequest request{request_url};
    request.setHeader(QNetworkRequest::UserAgentHeader, user_agent());

    ReplyPtr reply{manager->head(request)};
    wait_for_reply(reply.get(), *timer);

    if (reply->error() != QNetworkReply::NoError)
        throw fail(failure_of(*reply, *timer));

    return reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
}

void URLDownloader::abort_all_downloads()
{
    abort_downloads = true;
}

DownloadException::DownloadException(const std::string& url, const std::string& cause)
    : BaseQException{fmt::format("failed to download from '{}': {}", url, cause)}
{
}

AbortedDownloadException::AbortedDownloadException(const std::string& message)
    : BaseQException{message}
{
}
} // namespace kestrovia
