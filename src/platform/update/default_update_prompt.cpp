/*
 * Decides when a reply should carry a new-release notice and fills it in from what the monitor has
 * found. The public methods take the mutex; due and fill do not, and rely on their caller holding
 * it.
 */
#include <kestrovia/platform/update/default_update_prompt.h>
#include <kestrovia/version.h>

namespace kestrovia
{
// last_shown starts one notice period back, so a release found later is due as soon as the clock
// has moved on. It calls the member clock, which must therefore be initialised first.
DefaultUpdatePrompt::DefaultUpdatePrompt(std::string release_url, Clock clock)
    : clock{std::move(clock)}, last_shown{this->clock() - notice_period},
      monitor{
          std::make_unique<NewReleaseMonitor>(version_string, check_period, std::move(release_url))}
{
}

bool DefaultUpdatePrompt::due(std::chrono::system_clock::time_point now) const
{
    return monitor->known_new_release() && last_shown + notice_period < now;
}

void DefaultUpdatePrompt::fill(UpdateInfo& info, std::chrono::system_clock::time_point now)
{
    const auto release = monitor->known_new_release();
    // Without a release last_shown stays as it was, so nothing counts as shown.
    if (!release)
        return;
    info.set_version(release->version);
    info.set_url(release->release_url);
    info.set_title(release->title);
    info.set_description(release->description);
    last_shown = now;
}

bool DefaultUpdatePrompt::due_for_display()
{
    std::lock_guard lock{mutex};
    return due(clock());
}

void DefaultUpdatePrompt::fill_update_info(UpdateInfo& info)
{
    std::lock_guard lock{mutex};
    fill(info, clock());
}

void DefaultUpdatePrompt::fill_update_info_if_due(UpdateInfo& info)
{
    // One decision and one fill under one lock, so that two replies filled at once on different
    // threads never both carry the notice.
    std::lock_guard lock{mutex};
    const auto now = clock();
    if (due(now))
        fill(info, now);
}
} // namespace kestrovia
