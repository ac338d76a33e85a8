// The tray icon's menu: a keyed menu model that mirrors the native menu through a small platform
// interface (integer handles, insertion before a handle, submenus), and the GUI's own menu over
// it: show or hide the window, the versions, one submenu per instance with start, stop and open,
// and quit. It follows the instance list live and shows an error entry while the daemon is away.
#pragma once

#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrovia::gui
{
class MainWindow;

// The native side of the tray: "init", "showTrayIcon", "addMenuItem" (returns the new item's
// handle), "setMenuItemEnabled", "setMenuItemLabel", "removeMenuItem"; clicks come back through
// `item_callback` with the handle.
class TrayMenuPlatform
{
public:
    virtual ~TrayMenuPlatform() = default;
    virtual void init() = 0;
    virtual void show_tray_icon(const QString& icon_path) = 0;
    // The map holds "type", and "label", "enabled", "submenu", "before" where they apply.
    // Throws std::runtime_error when no handle comes back.
    virtual int add_menu_item(const QVariantMap& item) = 0;
    virtual void set_menu_item_enabled(int handle, bool enabled) = 0;
    virtual void set_menu_item_label(int handle, const QString& label) = 0;
    virtual void remove_menu_item(int handle) = 0;

    std::function<void(int handle)> item_callback;
    // A left click on the icon itself (its menu opens with the other button).
    std::function<void()> icon_clicked;

    // The desktop's tray (an icon with a context menu); nothing shows where no tray host runs.
    static std::unique_ptr<TrayMenuPlatform> make_system_tray();
};

class Menu;
class MenuItem
{
public:
    using Callback = std::function<void(const QString& key, MenuItem& item)>;
    MenuItem(int handle, Callback callback) : handle{handle}, callback{std::move(callback)} {}
    virtual ~MenuItem() = default;
    const int handle;
    Callback callback;
};

class MenuItemLabel : public MenuItem
{
public:
    MenuItemLabel(TrayMenuPlatform& platform, int handle, Callback callback, QString label,
                  bool enabled);
    void set_label(const QString& text);
    void set_enabled(bool enabled);
    const QString& label() const noexcept { return text; }
    bool enabled() const noexcept { return is_enabled; }

protected:
    TrayMenuPlatform& platform;

private:
    QString text;
    bool is_enabled;
};

class MenuItemSeparator final : public MenuItem
{
public:
    explicit MenuItemSeparator(int handle) : MenuItem{handle, {}} {}
};

// Items by key in insertion order, and the handles of this menu's own items.
class Menu
{
public:
    explicit Menu(TrayMenuPlatform& platform, std::optional<int> own_handle = std::nullopt)
        : platform{platform}, own_handle{own_handle}
    {
    }
    virtual ~Menu() = default;

    // Throws std::invalid_argument "Key <key> already in use" for a key that is there.
    MenuItemLabel& add_label(const QString& key, const QString& label,
                             const std::optional<QString>& before = std::nullopt,
                             MenuItem::Callback callback = {}, bool enabled = true);
    class MenuItemSubmenu& add_submenu(const QString& key, const QString& label,
                                       const std::optional<QString>& before = std::nullopt);
    MenuItemSeparator& add_separator(const QString& key,
                                     const std::optional<QString>& before = std::nullopt);
    // Nothing when the key is absent.
    void remove(const QString& key);

    template <typename Kind>
    Kind* get(const QString& key) const
    {
        for (const auto& [item_key, item] : items)
            if (item_key == key)
                return dynamic_cast<Kind*>(item.get());
        return nullptr;
    }
    std::vector<QString> keys() const;

    // The item of a handle, here or in the submenus (depth first); with its key.
    std::optional<std::pair<QString, MenuItem*>> find_handle(int handle) const;

protected:
    TrayMenuPlatform& platform;

private:
    int add(const QString& key, QVariantMap descriptor, const std::optional<QString>& before);
    void insert(const QString& key, std::unique_ptr<MenuItem> item);

    std::optional<int> own_handle;
    std::vector<std::pair<QString, std::unique_ptr<MenuItem>>> items;
    std::map<int, QString> handles;
};

class MenuItemSubmenu final : public MenuItemLabel, public Menu
{
public:
    MenuItemSubmenu(TrayMenuPlatform& platform, int handle, QString label)
        : MenuItemLabel{platform, handle, {}, std::move(label), true}, Menu{platform, handle}
    {
    }
};

// The one tray menu: sends "init" when made, and delivers clicks to the items' callbacks.
class TrayMenu final : public Menu
{
public:
    explicit TrayMenu(std::unique_ptr<TrayMenuPlatform> platform);
    void show(const QString& icon_path);
    TrayMenuPlatform& native() const { return *owned; }

private:
    std::unique_ptr<TrayMenuPlatform> owned;
};

// The GUI's menu over the shared state; lives as long as the GUI.
class TrayMenuController
{
public:
    TrayMenuController(ProviderContainer& container, MainWindow& window,
                       std::unique_ptr<TrayMenuPlatform> platform);
    ~TrayMenuController();
    TrayMenu& menu() { return tray; }

private:
    void update(const StatusMap& previous, const StatusMap& next);
    void set_error();
    void open_instance(const QString& name);

    ProviderContainer& container;
    MainWindow& window;
    TrayMenu tray;
    std::optional<StatusMap> last;
    Watches watches;
};

// The icon's path: "icon.ico" written afresh into the GUI's application folder.
QString icon_file_path();
// Builds the menu on the desktop's tray (the tests pass a platform of their own).
std::unique_ptr<TrayMenuController>
setup_tray_menu(ProviderContainer& container, MainWindow& window,
                std::unique_ptr<TrayMenuPlatform> platform = nullptr);
} // namespace kestrovia::gui
