/*
 * Builds the tray menu and keeps it in step with the state of the instances. TrayMenuController
 * watches the container's data and edits a tree of Menu objects that address entries by string
 * key; each new entry becomes a descriptor map for a TrayMenuPlatform, which answers with an
 * integer handle. Clicks travel the other way: the platform reports a handle, and TrayMenu
 * searches the tree for it and runs the callback stored with the item. A key must be free in its
 * menu before an entry is added under it.
 */
#include "shell_log.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/tray_menu.h>

#include <QAction>
#include <QBuffer>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QSystemTrayIcon>

#include <map>
#include <stdexcept>

namespace kestrovia::gui
{
namespace
{
// Keys of the tray's separators. separator_about also marks the point above which instances and
// the error line are inserted.
const auto separator_vms = QStringLiteral("separator-vms");
const auto separator_error = QStringLiteral("separator-error");
const auto separator_about = QStringLiteral("separator-about");

// "RUNNING" reads "Running", "DELAYED_SHUTDOWN" reads "Delayed_shutdown".
QString status_label(InstanceStatusCode status)
{
    auto name = QString::fromStdString(InstanceStatus_Status_Name(status)).toLower();
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return name;
}

// The desktop's tray: an icon with a context menu, our own integer handles for its entries.
class SystemTray final : public TrayMenuPlatform
{
public:
    void init() override
    {
        icon.setContextMenu(&root);
        // Other reasons, such as a double click or the context menu, are ignored. icon_clicked is
        // tested at each click because it may be set after init, as TrayMenuController does.
        QObject::connect(&icon, &QSystemTrayIcon::activated, &icon,
                         [this](QSystemTrayIcon::ActivationReason reason)
                         {
                             if (reason == QSystemTrayIcon::Trigger && icon_clicked)
                                 icon_clicked();
                         });
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            shell_log(LogLevel::info, "No system tray on this desktop: the tray menu is not shown");
    }

    void show_tray_icon(const QString& path) override
    {
        icon.setIcon(QIcon{path});
        icon.show();
    }

    // Without a submenu field the entry goes into the root menu. An unknown submenu handle throws
    // before a number is used up, whereas an unknown before handle leaves the pointer null, and
    // insertAction then appends the entry at the end.
    int add_menu_item(const QVariantMap& item) override
    {
        QMenu* parent = &root;
        if (item.contains(QStringLiteral("submenu")))
        {
            const auto found = submenus.find(item.value(QStringLiteral("submenu")).toInt());
            if (found == submenus.end())
                throw std::runtime_error{"no such submenu"};
            parent = found->second.get();
        }
        QAction* before = nullptr;
        if (item.contains(QStringLiteral("before")))
            if (const auto found = actions.find(item.value(QStringLiteral("before")).toInt());
                found != actions.end())
                before = found->second;

        const auto type = item.value(QStringLiteral("type")).toString();
        // Numbers only rise, so a handle kept after its entry was removed matches nothing instead
        // of a newer entry.
        const auto handle = next_handle++;
        QAction* action = nullptr;
        if (type == QLatin1String("_MenuItemSeparator"))
        {
            action = new QAction{parent};
            action->setSeparator(true);
        }
        else if (type == QLatin1String("_MenuItemSubmenu"))
        {
            // The menu has no Qt parent: the submenus map owns it, and the menu in turn owns the
            // action that stands for it.
            auto menu = std::make_unique<QMenu>(item.value(QStringLiteral("label")).toString());
            action = menu->menuAction();
            submenus[handle] = std::move(menu);
        }
        else
        {
            action = new QAction{item.value(QStringLiteral("label")).toString(), parent};
            QObject::connect(action, &QAction::triggered, action,
                             [this, handle]
                             {
                                 if (item_callback)
                                     item_callback(handle);
                             });
        }
        action->setEnabled(item.value(QStringLiteral("enabled"), true).toBool());
        parent->insertAction(before, action);
        actions[handle] = action;
        return handle;
    }

    void set_menu_item_enabled(int handle, bool enabled) override
    {
        if (const auto found = actions.find(handle); found != actions.end())
            found->second->setEnabled(enabled);
    }

    void set_menu_item_label(int handle, const QString& label) override
    {
        if (const auto found = actions.find(handle); found != actions.end())
            found->second->setText(label);
    }

    // The handle leaves the map before the action is destroyed, so a later lookup cannot return a
    // dangling pointer. An unknown handle changes nothing.
    void remove_menu_item(int handle) override
    {
        const auto found = actions.find(handle);
        if (found == actions.end())
            return;
        auto* action = found->second;
        actions.erase(found);
        if (const auto menu = submenus.find(handle); menu != submenus.end())
        {
            // Its children go with it.
            for (auto* child : menu->second->actions())
                for (auto it = actions.begin(); it != actions.end();)
                    it = it->second == child ? actions.erase(it) : std::next(it);
            // Erasing the owner deletes the QMenu together with its menuAction, which is the
            // action found above. Hence the early return: the delete below would free it a second
            // time.
            submenus.erase(menu);
            return;
        }
        delete action;
    }

private:
    QSystemTrayIcon icon;
    QMenu root;
    int next_handle = 1;
    // Does not own: entries are Qt children of their menu, and a submenu's action belongs to its
    // QMenu.
    std::map<int, QAction*> actions;
    // Declared after root and so destroyed before it.
    std::map<int, std::unique_ptr<QMenu>> submenus;
};
} // namespace

std::unique_ptr<TrayMenuPlatform> TrayMenuPlatform::make_system_tray()
{
    return std::make_unique<SystemTray>();
}

MenuItemLabel::MenuItemLabel(TrayMenuPlatform& platform, int handle, Callback callback,
                             QString label, bool enabled)
    : MenuItem{handle, std::move(callback)}, platform{platform}, text{std::move(label)},
      is_enabled{enabled}
{
}

void MenuItemLabel::set_label(const QString& label)
{
    text = label;
    platform.set_menu_item_label(handle, label);
}

void MenuItemLabel::set_enabled(bool enabled)
{
    is_enabled = enabled;
    platform.set_menu_item_enabled(handle, enabled);
}

// First half of the add methods: completes the descriptor and creates the native entry. The
// duplicate check comes first, so its throw leaves the platform and this menu as they were. A
// before key that is not in this menu is dropped, which puts the entry at the end.
int Menu::add(const QString& key, QVariantMap descriptor, const std::optional<QString>& before)
{
    if (get<MenuItem>(key))
        throw std::invalid_argument{"Key " + key.toStdString() + " already in use"};
    if (before)
        if (auto* item = get<MenuItem>(*before))
            descriptor[QStringLiteral("before")] = item->handle;
    if (own_handle)
        descriptor[QStringLiteral("submenu")] = *own_handle;
    return platform.add_menu_item(descriptor);
}

// Second half of the add methods. The handle is read before the item is moved away. items follows
// the order of addition, which before can make differ from the order on screen.
void Menu::insert(const QString& key, std::unique_ptr<MenuItem> item)
{
    handles[item->handle] = key;
    items.emplace_back(key, std::move(item));
}

MenuItemLabel& Menu::add_label(const QString& key, const QString& label,
                               const std::optional<QString>& before, MenuItem::Callback callback,
                               bool enabled)
{
    const auto handle = add(key,
                            {{QStringLiteral("type"), QStringLiteral("_MenuItemLabel")},
                             {QStringLiteral("label"), label},
                             {QStringLiteral("enabled"), enabled}},
                            before);
    auto item =
        std::make_unique<MenuItemLabel>(platform, handle, std::move(callback), label, enabled);
    // Taken before the move and valid after it, as the item stays where it is on the heap until it
    // is removed.
    auto& added = *item;
    insert(key, std::move(item));
    return added;
}

MenuItemSubmenu& Menu::add_submenu(const QString& key, const QString& label,
                                   const std::optional<QString>& before)
{
    const auto handle = add(key,
                            {{QStringLiteral("type"), QStringLiteral("_MenuItemSubmenu")},
                             {QStringLiteral("label"), label},
                             {QStringLiteral("enabled"), true}},
                            before);
    auto item = std::make_unique<MenuItemSubmenu>(platform, handle, label);
    auto& added = *item;
    insert(key, std::move(item));
    return added;
}

MenuItemSeparator& Menu::add_separator(const QString& key, const std::optional<QString>& before)
{
    const auto handle =
        add(key, {{QStringLiteral("type"), QStringLiteral("_MenuItemSeparator")}}, before);
    auto item = std::make_unique<MenuItemSeparator>(handle);
    auto& added = *item;
    insert(key, std::move(item));
    return added;
}

// A missing key is no error, and callers rely on that to remove entries that may not be there. The
// handle is copied out first because erasing the list entry destroys the item that holds it.
void Menu::remove(const QString& key)
{
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == items.end())
        return;
    const auto handle = found->second->handle;
    items.erase(found);
    handles.erase(handle);
    platform.remove_menu_item(handle);
}

// Returns copies, so a caller can remove entries while it walks the result, as set_error does.
std::vector<QString> Menu::keys() const
{
    std::vector<QString> all;
    for (const auto& [key, item] : items)
        all.push_back(key);
    return all;
}

// Looks in this menu first, then descends into each submenu. The key returned is the one in the
// menu that holds the item: a click on stop comes back as stop for every instance, which is why
// those callbacks capture the instance's name.
std::optional<std::pair<QString, MenuItem*>> Menu::find_handle(int handle) const
{
    if (const auto found = handles.find(handle); found != handles.end())
        return std::pair{found->second, get<MenuItem>(found->second)};
    for (const auto& [key, item] : items)
        if (const auto* submenu = dynamic_cast<const MenuItemSubmenu*>(item.get()))
            if (auto inside = submenu->find_handle(handle))
                return inside;
    return std::nullopt;
}

// The platform must not be null. The base class is built before the member owned, so *platform is
// read while the pointer still holds the object.
TrayMenu::TrayMenu(std::unique_ptr<TrayMenuPlatform> platform)
    : Menu{*platform}, owned{std::move(platform)}
{
    // Set before init, so the handler is there from the start. Items without a callback, such as
    // the version lines, are passed over.
    owned->item_callback = [this](int handle)
    {
        const auto found = find_handle(handle);
        if (found && found->second->callback)
            found->second->callback(found->first, *found->second);
    };
    owned->init();
}

void TrayMenu::show(const QString& icon_path)
{
    owned->show_tray_icon(icon_path);
}

// Draws the icon afresh on each call and returns its path whether or not the file could be
// written. QSaveFile replaces the old file at commit, so a failed write leaves an earlier icon as
// it was.
QString icon_file_path()
{
    const QDir folder{application_support_folder()};
    QDir{}.mkpath(folder.path());
    const auto path = folder.filePath(KvPlatform::instance().tray_icon_file_name());
    QPixmap icon{64, 64};
    icon.fill(QColor{0xe9, 0x54, 0x20});
    {
        QPainter painter{&icon};
        painter.setPen(Qt::white);
        auto letter = painter.font();
        letter.setPixelSize(44);
        letter.setBold(true);
        painter.setFont(letter);
        painter.drawText(icon.rect(), Qt::AlignCenter, QStringLiteral("K"));
    }
    QByteArray bytes;
    QBuffer buffer{&bytes};
    buffer.open(QIODevice::WriteOnly);
    // The icon format where the image plugins have it, else the same image as PNG.
    if (!icon.save(&buffer, "ICO"))
    {
        // A failed attempt may have left bytes behind, so the array and the write position both go
        // back to the start.
        bytes.clear();
        buffer.seek(0);
        icon.save(&buffer, "PNG");
    }
    QSaveFile file{path};
    if (file.open(QIODevice::WriteOnly))
    {
        file.write(bytes);
        file.commit();
    }
    return path;
}

// Creates the fixed entries, then subscribes to the daemon's version and the instance data. The
// order starts as toggle-window, separator-about, about, quit. With instances a and b it becomes
// toggle-window, separator-vms, vm-a, vm-b, separator-about, about, quit.
TrayMenuController::TrayMenuController(ProviderContainer& container, MainWindow& window,
                                       std::unique_ptr<TrayMenuPlatform> platform)
    : container{container}, window{window}, tray{std::move(platform)}
{
    const auto& texts = l10n();
    tray.add_label(QStringLiteral("toggle-window"), texts.trayToggleWindow(), std::nullopt,
                   [this](const QString&, MenuItem&)
                   {
                       if (this->window.isVisible())
                           this->window.hide();
                       else
                           this->window.show_and_restore();
                   });
    // A click on the icon brings the window forward, from the tray, minimised or behind others.
    tray.native().icon_clicked = [this] { this->window.show_and_restore(); };
    tray.add_separator(separator_about);
    auto& about = tray.add_submenu(QStringLiteral("about"), texts.trayAbout());
    // A bridge that throws yields an empty string, so the menu is still built.
    const auto client_version = [&container]
    {
        try
        {
            return container.bridge().kestrovia_version();
        }
        catch (const std::exception&)
        {
            return QString{};
        }
    };
    about.add_label(QStringLiteral("kestrovia-version"),
                    texts.trayKestroviaVersion(client_version()), std::nullopt, {}, false);
    about.add_label(QStringLiteral("copyright"), texts.copyright(), std::nullopt, {}, false);
    // The daemon gets a line of its own when its version differs from the client's: 1.4.0 against
    // 1.4.1 shows it, equal versions do not. The old line is removed first, since adding under a
    // key in use throws.
    watches += container.daemon_version().watch_now(
        [&about, client_version](const QString& version)
        {
            about.remove(QStringLiteral("kestroviad-version"));
            if (version != client_version())
                about.add_label(QStringLiteral("kestroviad-version"),
                                l10n().trayKestroviadVersion(version), QStringLiteral("copyright"),
                                {}, false);
        });
    tray.add_label(QStringLiteral("quit"), texts.trayQuit(), std::nullopt,
                   [this](const QString&, MenuItem&) { this->window.close(); });
    try
    {
        tray.show(icon_file_path());
    }
    catch (const std::exception& e)
    {
        shell_log(LogLevel::warning, std::string{"No tray icon: "} + e.what());
    }

    // Every change is applied whole before the next: the model's calls are synchronous here.
    last = container.tray_menu_data().get();
    watches += container.tray_menu_data().watch(
        [this](const std::optional<StatusMap>& next)
        {
            const auto previous = std::exchange(last, next);
            if (!next)
                return set_error();
            // After an error previous holds no value. The empty map used instead makes update
            // create every submenu again, which fits set_error having removed them.
            update(previous.value_or(StatusMap{}), *next);
        });
}

TrayMenuController::~TrayMenuController() = default;

// Applies the difference between two states. Instances in both maps are changed in place and keep
// their handle and position. A name missing from previous must not have an entry yet, since adding
// a key that exists throws.
void TrayMenuController::update(const StatusMap& previous, const StatusMap& next)
{
    tray.remove(QStringLiteral("error"));
    tray.remove(separator_error);
    for (const auto& [name, status] : previous)
        if (!next.count(name))
            tray.remove(QStringLiteral("vm-") + name);
    // The separator exists while there is at least one instance. It is added before the loop, so
    // the submenus, also inserted before separator-about, land beneath it.
    if (next.empty())
        tray.remove(separator_vms);
    else if (!tray.get<MenuItem>(separator_vms))
        tray.add_separator(separator_vms, separator_about);

    const auto& texts = l10n();
    for (const auto& [name, status] : next)
    {
        const auto label = name + QStringLiteral(" (") + status_label(status) + QLatin1Char(')');
        // RUNNING enables stop alone, STOPPED and SUSPENDED enable start alone, and a state such
        // as DELAYED_SHUTDOWN enables neither.
        const bool can_start =
            status == InstanceStatus::STOPPED || status == InstanceStatus::SUSPENDED;
        const bool can_stop = status == InstanceStatus::RUNNING;
        const auto key = QStringLiteral("vm-") + name;
        if (!previous.count(name))
        {
            auto& submenu = tray.add_submenu(key, label, separator_about);
            submenu.add_label(
                QStringLiteral("start"), texts.vmActionLabel(QStringLiteral("start")), std::nullopt,
                [this, name](const QString&, MenuItem&)
                {
                    // Qt does not support exceptions that leave a slot, so a throw ends here. The
                    // name is captured by value, as the map it comes from may be gone by the time
                    // of the click.
                    try
                    {
                        container.grpc_client().start({name});
                    }
                    catch (const std::exception&)
                    {
                    }
                },
                can_start);
            submenu.add_label(
                QStringLiteral("stop"), texts.vmActionLabel(QStringLiteral("stop")), std::nullopt,
                [this, name](const QString&, MenuItem&)
                {
                    try
                    {
                        container.grpc_client().stop({name});
                    }
                    catch (const std::exception&)
                    {
                    }
                },
                can_stop);
            submenu.add_separator(QStringLiteral("separator"));
            submenu.add_label(QStringLiteral("open"), texts.trayOpenInKestrovia(), std::nullopt,
                              [this, name](const QString&, MenuItem&) { open_instance(name); });
            continue;
        }
        auto* submenu = tray.get<MenuItemSubmenu>(key);
        if (!submenu)
            continue;
        submenu->set_label(label);
        if (auto* start = submenu->get<MenuItemLabel>(QStringLiteral("start")))
            start->set_enabled(can_start);
        if (auto* stop = submenu->get<MenuItemLabel>(QStringLiteral("stop")))
            stop->set_enabled(can_stop);
    }
}

void TrayMenuController::set_error()
{
    for (const auto& key : tray.keys())
        if (key.startsWith(QLatin1String("vm-")))
            tray.remove(key);
    tray.remove(separator_vms);
    const auto text = l10n().trayFailedRetrievingInstanceData();
    // The error line and its separator are added and removed together, so finding the line means
    // the separator is there too, and adding it again would throw.
    if (auto* error = tray.get<MenuItemLabel>(QStringLiteral("error")))
        return error->set_label(text);
    tray.add_separator(separator_error, separator_about);
    tray.add_label(QStringLiteral("error"), text, separator_about);
}

void TrayMenuController::open_instance(const QString& name)
{
    container.set_sidebar_key(QStringLiteral("vm-") + name);
    container.open_shells(name);
    window.show_and_restore();
}

// A null platform selects the desktop's own tray. The container and the window must outlive the
// controller, whose callbacks refer to both.
std::unique_ptr<TrayMenuController> setup_tray_menu(ProviderContainer& container,
                                                    MainWindow& window,
                                                    std::unique_ptr<TrayMenuPlatform> platform)
{
    if (!platform)
        platform = TrayMenuPlatform::make_system_tray();
    return std::make_unique<TrayMenuController>(container, window, std::move(platform));
}
} // namespace kestrovia::gui
