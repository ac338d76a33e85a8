// The GUI's one shared-state container: the daemon client, the poll of every instance and the
// zones with all that is derived from it, the placeholders of launches, the settings families,
// the sidebar's selection, the notification list and the update notice. Everything lives on the
// GUI thread; screens read values, watch them, and change them only through the operations here.
#pragma once

#include <kestrovia/client/gui/grpc_client.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/client/gui/state/scheduler.h>

#include <QSettings>
#include <QString>
#include <QUrl>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

namespace kestrovia::gui
{
class ClientBridge;
class GuiSettingNotifier;
class ClientSettingNotifier;
class DaemonSettingNotifier;
class NotificationsNotifier;
class DesktopNotifier;

using InstanceStatusCode = InstanceStatus_Status;
using StatusMap = std::map<QString, InstanceStatusCode>;

// What one poll of the daemon answered.
struct PollResult
{
    std::vector<DetailedInfoItem> info;
    std::vector<Zone> zones;
};

// The status of an item (UNKNOWN for a placeholder).
InstanceStatusCode status_of(const DetailedInfoItem& item);
// The placeholder row of a launch that the daemon does not report yet.
DetailedInfoItem launch_placeholder(const LaunchRequest& request, bool zones_supported);
// Whether the state of a poll counts as a daemon that answers (the bridge loaded).
bool daemon_available_from(bool ffi_available, const AsyncValue<PollResult>& poll);

class ProviderContainer
{
public:
    struct Dependencies
    {
        // Required: the native client library and the clock of the timers.
        ClientBridge* bridge = nullptr;
        Scheduler* scheduler = nullptr;
        // The local preferences store; without one, reading it fails.
        std::shared_ptr<QSettings> preferences;
        // Makes the daemon client; by default over the bridge's address and identity, with the
        // update notice as its update check. A throw is the client's creation error.
        std::function<std::unique_ptr<GrpcClient>(ProviderContainer&)> make_client;
        // Opens a web address in the default browser; returns whether the system opened it.
        std::function<bool(const QUrl&)> open_url;
        // The desktop's notifications; by default over the session bus.
        std::shared_ptr<DesktopNotifier> desktop_notifier;
    };

    explicit ProviderContainer(Dependencies dependencies);
    ~ProviderContainer();
    ProviderContainer(const ProviderContainer&) = delete;
    ProviderContainer& operator=(const ProviderContainer&) = delete;

    // --- what everything builds on
    ClientBridge& bridge() const;
    Scheduler& scheduler() const;
    // Throws std::runtime_error "SharedPreferences must be overridden" without a store.
    QSettings& preferences() const;
    // The one daemon client, made on first use; throws std::runtime_error with the creation
    // error (and tries again on the next call).
    GrpcClient& grpc_client();
    bool open_url(const QUrl& url) const;
    DesktopNotifier& desktop_notifier() const;

    // --- the poll (started by start_polling, stopped with the container)
    // Starts the loop; a second call does nothing. One poll asks `info` and `zones` together: a
    // 1.9 s period started before the requests, then 100 ms, so polls start at least 2.0 s apart.
    // An error is logged once while it repeats, and the loop restarts afresh after a back-off
    // (200 ms doubling to 6.4 s, ten times); the running loop goes on meanwhile, so polling never
    // stops for good. A failed poll is a daemon that cannot be used (a daemon set to a driver this
    // host cannot run answers its polls, and gives its reason to what needs the driver).
    void start_polling();
    Observable<AsyncValue<PollResult>>& poll_state() { return poll; }

    // Deleted instances included; empty before the first poll and while the poll state is
    // failed. Every assignment is heard.
    Observable<std::vector<DetailedInfoItem>>& all_vm_infos() { return all_infos; }
    // Asks the daemon for every instance at once and replaces all_vm_infos with the answer; the
    // call's error reaches the caller and leaves the value.
    Future<Done> update_all_vm_infos();
    // The instances to show: not deleted, with the launch placeholders the daemon does not
    // report yet, by name (character codes). Every assignment is heard.
    Observable<std::vector<DetailedInfoItem>>& vm_infos() { return infos; }
    Observable<std::map<QString, DetailedInfoItem>>& vm_infos_map() { return infos_map; }
    Observable<StatusMap>& vm_statuses() { return statuses; }
    Observable<std::vector<QString>>& vm_names() { return names; }
    Observable<std::vector<QString>>& deleted_vms() { return deleted; }
    // One instance's item, or an empty item when no instance bears the name; transient.
    std::shared_ptr<Observable<DetailedInfoItem>> vm_info(const QString& name);

    Observable<std::vector<DetailedInfoItem>>& launching_vms() { return launching; }
    void add_launching(const LaunchRequest& request);
    void remove_launching(const QString& name);
    // Whether a launch placeholder of that name exists; transient.
    std::shared_ptr<Observable<bool>> is_launching(const QString& name);

    Observable<std::vector<Zone>>& zones() { return zone_list; }
    Observable<bool>& az_supported() { return zones_supported; }
    Observable<bool>& daemon_available() { return available; }
    Observable<bool>& ffi_available() { return ffi; }
    // "loading...", the daemon's version, or "failed to get version".
    Observable<QString>& daemon_version() { return version; }
    // The statuses while the daemon is available, none while it is not.
    Observable<std::optional<StatusMap>>& tray_menu_data() { return tray_data; }
    // The daemon's information, asked once on first use and kept.
    Future<DaemonInfoReply> daemon_info();
    // The host networks' names: empty while the driver is unknown or the daemon unavailable,
    // fetched again on every change of either. Transient: held, it watches; let go, it stops.
    std::shared_ptr<Observable<AsyncValue<std::vector<QString>>>> networks();

    Observable<bool>& migration_in_progress() { return migrating; }
    Observable<double>& session_terminal_font_size() { return terminal_font_size; }

    // --- settings (transient, one notifier per key)
    std::shared_ptr<GuiSettingNotifier> gui_setting(const QString& key);
    std::shared_ptr<ClientSettingNotifier> client_setting(const QString& key);
    std::shared_ptr<DaemonSettingNotifier> daemon_setting(const QString& key);

    // --- navigation
    // "catalogue", "vms", "help", "settings" or "vm-<name>"; back to "catalogue" when the
    // selected instance leaves the name set.
    Observable<QString>& sidebar_key() { return selected_key; }
    // Marks an instance key visited before selecting it.
    void set_sidebar_key(const QString& key);
    // Whether the instance screen of the key has ever been selected; kept per key.
    std::shared_ptr<Observable<bool>> vm_visited(const QString& key);
    Observable<bool>& sidebar_expanded() { return expanded; }
    Observable<bool>& sidebar_push_content() { return push_content; }
    // The running shells of an instance (the terminals count them); transient per name.
    std::shared_ptr<Observable<int>> running_shells(const QString& name);
    // The instance screens' way to their shells view: the tray's "Open in Kestrovia" asks every
    // registered handler to show the instance's shells (and start the current tab's terminal).
    [[nodiscard]] Watch add_open_shells_handler(std::function<void(const QString& name)> handler);
    void open_shells(const QString& name);
    // The link run under the pointer; back to none when the selection changes.
    Observable<std::optional<QString>>& hovered_link() { return hovered; }

    // --- notices
    NotificationsNotifier& notifications();
    // The last update announced in this run (an empty one at first).
    Observable<UpdateInfo>& update_info() { return update; }
    // The update notice: a new card unless an equal one is shown; blank versions do nothing.
    void announce_update(const UpdateInfo& info);

    // State that a screen keeps for the life of the application, made on first use:
    // `container.kept<MyScreenState>()` (T built from the container, or by default).
    template <typename T>
    T& kept()
    {
        auto& slot = kept_state[std::type_index{typeid(T)}];
        if (!slot)
        {
            if constexpr (std::is_constructible_v<T, ProviderContainer&>)
                slot = std::make_shared<T>(*this);
            else
                slot = std::make_shared<T>();
        }
        return *std::static_pointer_cast<T>(slot);
    }

private:
    struct Polling;

    void apply_poll();
    void recompute_instances();
    void recompute_availability();
    void refresh_daemon_version();

    Dependencies deps;
    std::unique_ptr<GrpcClient> client;

    Observable<AsyncValue<PollResult>> poll{AsyncValue<PollResult>::loading(),
                                            Observable<AsyncValue<PollResult>>::every_value()};
    Observable<std::vector<DetailedInfoItem>> all_infos{
        {}, Observable<std::vector<DetailedInfoItem>>::every_value()};
    Observable<std::vector<DetailedInfoItem>> infos{
        {}, Observable<std::vector<DetailedInfoItem>>::every_value()};
    Observable<std::map<QString, DetailedInfoItem>> infos_map{
        {}, Observable<std::map<QString, DetailedInfoItem>>::every_value()};
    Observable<StatusMap> statuses;
    Observable<std::vector<QString>> names;
    Observable<std::vector<QString>> deleted;
    Observable<std::vector<DetailedInfoItem>> launching;
    Observable<std::vector<Zone>> zone_list;
    Observable<bool> zones_supported{true};
    Observable<bool> available{true};
    Observable<bool> ffi{false};
    Observable<QString> version{QStringLiteral("loading...")};
    Observable<std::optional<StatusMap>> tray_data;
    Observable<bool> migrating{false};
    Observable<double> terminal_font_size{13.0};
    Observable<QString> selected_key{QStringLiteral("catalogue")};
    Observable<bool> expanded{false};
    Observable<bool> push_content{false};
    Observable<std::optional<QString>> hovered;
    Observable<UpdateInfo> update;

    Family<QString, Observable<DetailedInfoItem>> vm_info_family;
    Family<QString, Observable<bool>> is_launching_family;
    Family<QString, Observable<bool>> visited_family;
    Family<QString, Observable<int>> running_shells_family;
    Family<QString, GuiSettingNotifier> gui_settings;
    Family<QString, ClientSettingNotifier> client_settings;
    Family<QString, DaemonSettingNotifier> daemon_settings;
    std::weak_ptr<Observable<AsyncValue<std::vector<QString>>>> networks_value;

    std::optional<Future<DaemonInfoReply>> daemon_info_reply;
    std::unique_ptr<NotificationsNotifier> notification_list;
    std::unique_ptr<Polling> polling;
    std::shared_ptr<int> version_generation = std::make_shared<int>(0);
    Watches watches;
    std::map<std::type_index, std::shared_ptr<void>> kept_state;
    std::shared_ptr<std::map<int, std::function<void(const QString&)>>> open_shells_handlers =
        std::make_shared<std::map<int, std::function<void(const QString&)>>>();
    int next_open_shells_handler = 0;
};
} // namespace kestrovia::gui
