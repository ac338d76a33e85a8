// Checks for a newer release when it is made and then once per period, and remembers the newest
// release that is newer than the running one.
#pragma once

#include <kestrovia/platform/update/new_release_info.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia
{
class LatestReleaseChecker;

class NewReleaseMonitor : public QObject
{
    Q_OBJECT
public:
    NewReleaseMonitor(std::string current_version, std::chrono::hours period, std::string url);
    ~NewReleaseMonitor() override;

    // May be asked from any thread.
    std::optional<NewReleaseInfo> known_new_release() const;

public slots:
    void check_for_new_release();
    void latest_release_found(const kestrovia::NewReleaseInfo& latest_release);

private:
    void drop_checker();

    const std::string current_version;
    const std::string url;
    mutable std::mutex mutex;
    std::optional<NewReleaseInfo> new_release;
    QTimer refresh_timer;
    std::unique_ptr<LatestReleaseChecker> checker;
};
} // namespace kestrovia
