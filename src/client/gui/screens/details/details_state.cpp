/*
 * Holds what the details views of an instance share: the location on display, the page being
 * edited and the value of each resource. DetailsState makes the notifiers on request through
 * families keyed by name, or by name and resource. An edit-page notifier follows the instance's
 * status and closes a page that the new status rules out. A resource notifier takes its value from
 * the launch entry while the instance is being created and from the daemon's setting otherwise.
 */
#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>

namespace kestrovia::gui
{
QString resource_name(VmResource resource)
{
    switch (resource)
    {
    case VmResource::cpus:
        return QStringLiteral("cpus");
    case VmResource::memory:
        return QStringLiteral("memory");
    case VmResource::disk:
        return QStringLiteral("disk");
    case VmResource::bridged:
        return QStringLiteral("bridged");
    }
    // Reached only by a value outside the enumeration, which gives an empty name.
    return {};
}

QString resource_key(const QString& instance, VmResource resource)
{
    // The CPU count of an instance named "dev" has the key "local.dev.cpus".
    return QStringLiteral("local.") + instance + QLatin1Char('.') + resource_name(resource);
}

// The status is read from info, so info has to be initialised first. Starting from the current
// status means that only a later change can close a page.
ActiveEditPageNotifier::ActiveEditPageNotifier(ProviderContainer& container, const QString& name)
    : info{container.vm_info(name)}, last_status{status_of(info->get())}
{
    watching = info->watch([this](const DetailedInfoItem& item) { on_status(status_of(item)); });
}

void ActiveEditPageNotifier::on_status(InstanceStatus::Status status)
{
    // Info also changes for reasons other than the status, and those must not close a page.
    if (status == last_status)
        return;
    last_status = status;
    const auto page = current.get();
    if (!page)
        return;
    const bool needs_stopped =
        *page == ActiveEditPage::resources || *page == ActiveEditPage::bridge;
    // Resources and bridge stay open only while the instance is stopped; mounts stays open through
    // every status but UNAVAILABLE.
    if ((needs_stopped && status != InstanceStatus::STOPPED) ||
        (*page == ActiveEditPage::mounts && status == InstanceStatus::UNAVAILABLE))
        current.set(std::nullopt);
}

VmResourceNotifier::VmResourceNotifier(ProviderContainer& container, QString name,
                                       VmResource resource)
    : container{container}, name{std::move(name)}, resource{resource}
{
    launching_watch = container.launching_vms().watch_now(
        [this](const std::vector<DetailedInfoItem>& launching) { on_launching(launching); });
}

VmResourceNotifier::~VmResourceNotifier() = default;

// The first call must get past the comparison even without an entry. An absent entry equals the
// empty placeholder, so without placeholder_known the notifier would return there and never follow
// the setting.
void VmResourceNotifier::on_launching(const std::vector<DetailedInfoItem>& launching)
{
    std::optional<DetailedInfoItem> entry;
    for (const auto& item : launching)
        if (QString::fromStdString(item.name()) == name)
        {
            entry = item;
            break;
        }
    // Only a change of this instance's own entry counts.
    if (placeholder_known && value_equal(entry, placeholder))
        return;
    placeholder_known = true;
    placeholder = entry;

    if (!entry)
        return follow_setting();

    // Being created: the daemon has no settings for the instance yet.
    setting_watch.reset();
    // The watch was dropped first, so the setting can no longer overwrite the figures taken from
    // the entry.
    setting.reset();
    switch (resource)
    {
    case VmResource::cpus:
        current.set(AsyncValue<QString>::data(QString::fromStdString(entry->cpu_count())));
        break;
    case VmResource::memory:
        current.set(AsyncValue<QString>::data(QString::fromStdString(entry->memory_total())));
        break;
    case VmResource::disk:
        current.set(AsyncValue<QString>::data(QString::fromStdString(entry->disk_total())));
        break;
    case VmResource::bridged:
        // The flag isn't read from the entry; it counts as false until the setting takes over.
        current.set(AsyncValue<QString>::data(QStringLiteral("false")));
        break;
    }
}

// Called when the instance has no launch entry: at the start, or once its creation is over. The
// setting's value then replaces the placeholder's figures.
void VmResourceNotifier::follow_setting()
{
    setting = container.daemon_setting(resource_key(name, resource));
    setting_watch = setting->value().watch_now([this](const AsyncValue<QString>& value)
                                               { current.set(value); });
}

Future<Done> VmResourceNotifier::set(const QString& text)
{
    // During a launch no setting is held, so it is looked up for this one write. current isn't
    // changed here; a followed setting brings the new value back through its watch.
    auto target = setting ? setting : container.daemon_setting(resource_key(name, resource));
    return target->set(text);
}

// The factories hold the container by reference, so it must outlive this state. A new location
// starts at the shells.
DetailsState::DetailsState(ProviderContainer& container)
    : locations{[](const QString&) {
                    return std::make_shared<Observable<VmDetailsLocation>>(
                        VmDetailsLocation::shells);
                },
                Family<QString, Observable<VmDetailsLocation>>::Lifetime::transient},
      edit_pages{[&container](const QString& name)
                 { return std::make_shared<ActiveEditPageNotifier>(container, name); },
                 Family<QString, ActiveEditPageNotifier>::Lifetime::transient},
      resources{[&container](const std::pair<QString, VmResource>& key)
                { return std::make_shared<VmResourceNotifier>(container, key.first, key.second); },
                Family<std::pair<QString, VmResource>, VmResourceNotifier>::Lifetime::transient}
{
}

std::shared_ptr<Observable<VmDetailsLocation>> DetailsState::location(const QString& name)
{
    return locations.get(name);
}

std::shared_ptr<ActiveEditPageNotifier> DetailsState::active_edit_page(const QString& name)
{
    return edit_pages.get(name);
}

std::shared_ptr<VmResourceNotifier> DetailsState::resource(const QString& name, VmResource resource)
{
    // The resource is part of the key, so each resource of an instance has a notifier of its own.
    return resources.get({name, resource});
}
} // namespace kestrovia::gui
