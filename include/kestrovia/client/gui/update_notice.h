// New releases, as the daemon announces them in its replies: a card in the notification list, a
// desktop notification and a banner for the settings screen, each offering the installation page.
#pragma once

#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QFrame>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace kestrovia::gui
{
class ProviderContainer;

inline const QUrl install_url{QStringLiteral("https://kestrovia.invalid/install")};

// The operating system's notifications.
class DesktopNotifier
{
public:
    struct Notice
    {
        QString id; // a fresh version 4 UUID
        QString title;
        QString body;
        // Runs when the user clicks the notification; it closes the notification after.
        std::function<void()> on_click;
    };
    virtual ~DesktopNotifier() = default;
    virtual void show(Notice notice) = 0;
    virtual void close(const QString& id) = 0;

    // Over the session bus's notification service; nothing is shown without one.
    static std::shared_ptr<DesktopNotifier> make_session_bus();
};

// Equal when version, address, title and description are.
bool update_info_equal(const UpdateInfo& a, const UpdateInfo& b);

// A new card and the new value of the update notice, unless the version is blank or an equal
// card is shown.
void announce_update_info(ProviderContainer& container, const UpdateInfo& info);
// Opens the installation page; returns whether the system opened it.
bool launch_install_url(ProviderContainer& container);

class UpdateAvailableNotification final : public Notification
{
    Q_OBJECT
public:
    UpdateAvailableNotification(ProviderContainer& container, UpdateInfo info);
    CardDescription describe() const override;
    const UpdateInfo& info() const noexcept { return update; }

private:
    ProviderContainer& container;
    UpdateInfo update;
};

// The settings screen's banner: logo, "Kestrovia <version> is available", "Upgrade now".
class UpdateAvailable final : public QFrame
{
    Q_OBJECT
public:
    UpdateAvailable(ProviderContainer& container, const UpdateInfo& info,
                    QWidget* parent = nullptr);
};

// Shows a desktop notification each time the update notice's value changes.
class UpdateSystemNotificationListener
{
public:
    explicit UpdateSystemNotificationListener(ProviderContainer& container);

private:
    Watch watching;
};
} // namespace kestrovia::gui
