#include <kestrovia/logging/log.h>
#include <kestrovia/platform/update/latest_release_checker.h>
#include <kestrovia/platform/update/new_release_monitor.h>
#include <kestrovia/utils/semantic_version.h>

#include <QDeadlineTimer>

#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "update";
} // namespace

NewReleaseMonitor::NewReleaseMonitor(std::string current_version, std::chrono::hours period,
                                     std::string url)
    : current_version{std::move(current_version)}, url{std::move(url)}
{
    qRegisterMetaType<kestrovia::NewReleaseInfo>();
    check_for_new_release();
    refresh_timer.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(period));
    connect(&refresh_timer, &QTimer::timeout, this, &NewReleaseMonitor::check_for_new_release);
    refresh_timer.start();
}

NewReleaseMonitor::~NewReleaseMonitor()
{
    refresh_timer.stop();
    if (!checker)
        return;

    // The check runs in its own thread, which must not be destroyed while it runs. A download
    // that still waits for the server's first byte cannot be stopped from outside, so the thread
    // gets a moment to end and otherwise deletes itself when it does; nothing of this monitor is
    // reached from it any more.
    checker->disconnect(this);
    connect(checker.get(), &QThread::finished, checker.get(), &QObject::deleteLater);
    checker->abort();
    if (checker->wait(QDeadlineTimer{1000}))
        checker.reset();
    else
        checker.release();
}

std::optional<NewReleaseInfo> NewReleaseMonitor::known_new_release() const
{
    std::lock_guard lock{mutex};
    return new_release;
}

void NewReleaseMonitor::check_for_new_release()
{
    if (checker)
        return;
    checker = std::make_unique<LatestReleaseChecker>(QString::fromStdString(url));
    connect(checker.get(), &LatestReleaseChecker::latest_release_found, this,
            &NewReleaseMonitor::latest_release_found);
    connect(checker.get(), &QThread::finished, this, &NewReleaseMonitor::drop_checker);
    checker->start(QThread::InheritPriority);
}

void NewReleaseMonitor::drop_checker()
{
    // The thread has ended; the object may still be delivering its own signal, so it goes later.
    if (checker)
        checker.release()->deleteLater();
}

void NewReleaseMonitor::latest_release_found(const NewReleaseInfo& latest_release)
{
    try
    {
        if (compare_versions(current_version, latest_release.version) >= 0)
            return;
        {
            std::lock_guard lock{mutex};
            new_release = latest_release;
        }
        logging::log_info(category, "A New Kestrovia release is available: {}",
                          latest_release.version);
    }
    catch (const std::invalid_argument& e)
    {
        logging::log_warning(category, "Version strings {} and {} not comparable: {}",
                             current_version, latest_release.version, e.what());
    }
}
} // namespace kestrovia
