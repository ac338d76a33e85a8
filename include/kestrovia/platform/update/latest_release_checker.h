// One check of the published release description, in a thread of its own.
#pragma once

#include <kestrovia/platform/update/new_release_info.h>

#include <QThread>
#include <QUrl>

#include <atomic>

namespace kestrovia
{
class URLDownloader;

class LatestReleaseChecker : public QThread
{
    Q_OBJECT
public:
    explicit LatestReleaseChecker(QString url);

    // Ends a download in progress, so that the thread finishes soon.
    void abort();

signals:
    void latest_release_found(const kestrovia::NewReleaseInfo& latest_release);

protected:
    void run() override;

private:
    const QUrl url;
    std::atomic<URLDownloader*> downloader{nullptr};
    std::atomic_bool aborted{false};
};
} // namespace kestrovia
