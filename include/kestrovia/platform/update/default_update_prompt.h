// The daemon's update prompt: a newer release is shown at most once every six hours, except in
// the replies that ask for it every time.
#pragma once

#include <kestrovia/platform/update/new_release_monitor.h>
#include <kestrovia/platform/update/update_prompt.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrovia
{
// Under a reserved domain: nothing of this system points at a third party.
inline constexpr auto default_release_url =
    "https://releases.kestrovia.invalid/static/files/latest-kestrovia-releases.json";

class DefaultUpdatePrompt : public UpdatePrompt
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    inline static constexpr std::chrono::hours notice_period{6};
    inline static constexpr std::chrono::hours check_period{24};

    // Starts the first check at once. A notice may be shown as soon as a release is known.
    explicit DefaultUpdatePrompt(std::string release_url = default_release_url,
                                 Clock clock = std::chrono::system_clock::now);

    // Safe from any thread: the readiness waits of the daemon fill replies on pool threads.
    bool due_for_display() override;
    void fill_update_info(UpdateInfo& info) override;
    void fill_update_info_if_due(UpdateInfo& info) override;

private:
    bool due(std::chrono::system_clock::time_point now) const;
    void fill(UpdateInfo& info, std::chrono::system_clock::time_point now);

    const Clock clock;
    std::mutex mutex;
    std::chrono::system_clock::time_point last_shown;
    std::unique_ptr<NewReleaseMonitor> monitor;
};
} // namespace kestrovia
