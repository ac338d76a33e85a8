// What the instance screens keep per instance while they are shown: the screen's location (its
// shells or its details), the section being edited, and each resource as the text of its
// per-instance daemon setting (or, while the GUI launches the instance, of its launch request).
#pragma once

#include <kestrovia/client/gui/screens/details/section_frame.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace kestrovia::gui
{
class ProviderContainer;
class DaemonSettingNotifier;

enum class VmDetailsLocation
{
    shells,
    details
};

enum class VmResource
{
    cpus,
    memory,
    disk,
    bridged
};
// The last word of the resource's setting key.
QString resource_name(VmResource resource);
// "local.<instance>.<resource>".
QString resource_key(const QString& instance, VmResource resource);

// The section of an instance being edited. It goes back to none when the instance leaves the
// state in which that section can be edited: resources and the bridged network need a stopped
// instance, mounts an available one.
class ActiveEditPageNotifier
{
public:
    ActiveEditPageNotifier(ProviderContainer& container, const QString& name);
    ActiveEditPageNotifier(const ActiveEditPageNotifier&) = delete;
    ActiveEditPageNotifier& operator=(const ActiveEditPageNotifier&) = delete;

    Observable<std::optional<ActiveEditPage>>& page() { return current; }
    void set(std::optional<ActiveEditPage> page) { current.set(page); }

private:
    void on_status(InstanceStatus::Status status);

    Observable<std::optional<ActiveEditPage>> current;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    InstanceStatus::Status last_status;
    Watch watching;
};

class VmResourceNotifier
{
public:
    VmResourceNotifier(ProviderContainer& container, QString name, VmResource resource);
    ~VmResourceNotifier();
    VmResourceNotifier(const VmResourceNotifier&) = delete;
    VmResourceNotifier& operator=(const VmResourceNotifier&) = delete;

    Observable<AsyncValue<QString>>& value() { return current; }
    // Writes the setting; the value shows at once. Fails with the daemon's error.
    Future<Done> set(const QString& text);

private:
    void on_launching(const std::vector<DetailedInfoItem>& launching);
    void follow_setting();

    ProviderContainer& container;
    QString name;
    VmResource resource;
    Observable<AsyncValue<QString>> current{AsyncValue<QString>::loading()};
    std::optional<DetailedInfoItem> placeholder;
    bool placeholder_known = false;
    std::shared_ptr<DaemonSettingNotifier> setting;
    Watch setting_watch;
    Watch launching_watch;
};

// Kept for the whole run (container.kept<DetailsState>()); each member lives while it is held.
class DetailsState
{
public:
    explicit DetailsState(ProviderContainer& container);

    std::shared_ptr<Observable<VmDetailsLocation>> location(const QString& name);
    std::shared_ptr<ActiveEditPageNotifier> active_edit_page(const QString& name);
    std::shared_ptr<VmResourceNotifier> resource(const QString& name, VmResource resource);

private:
    Family<QString, Observable<VmDetailsLocation>> locations;
    Family<QString, ActiveEditPageNotifier> edit_pages;
    Family<std::pair<QString, VmResource>, VmResourceNotifier> resources;
};
} // namespace kestrovia::gui
