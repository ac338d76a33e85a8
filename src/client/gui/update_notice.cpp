/*
 * Tells the user about a new release inside the application and on the desktop, and opens the
 * install page on request. announce_update_info adds a card to the notification list and then sets
 * the container's update_info, which UpdateSystemNotificationListener watches in order to show a
 * desktop notification through DesktopNotifier. The card, the UpdateAvailable banner and the
 * desktop notification all lead to launch_install_url.
 */
#include "shell_log.h"

#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/update_notice.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

#include <map>

namespace kestrovia::gui
{
namespace
{
const auto service = QStringLiteral("org.freedesktop.Notifications");
const auto path = QStringLiteral("/org/freedesktop/Notifications");

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The desktop's notification service on the session bus. The service numbers its
// notifications; ours are known by their UUID, mapped to that number.
class SessionBusNotifier final : public QObject, public DesktopNotifier
{
    Q_OBJECT
public:
    SessionBusNotifier()
    {
        // The slot is named by a string, so its signature must keep matching the signal's
        // arguments, a uint and a string. The moc file included at the end supplies the
        // meta-object code this needs.
        QDBusConnection::sessionBus().connect(service, path, service,
                                              QStringLiteral("ActionInvoked"), this,
                                              SLOT(action_invoked(uint, QString)));
    }

    void show(Notice notice) override
    {
        QDBusInterface notifications{service, path, service, QDBusConnection::sessionBus()};
        if (!notifications.isValid())
        {
            shell_log(LogLevel::info,
                      "No desktop notification service: " + notice.title.toStdString());
            return;
        }
        // The 0 asks for a new notification instead of replacing one, and -1 leaves the display
        // time to the service. The call waits for the reply, because a later click or close can
        // refer to the notification just by the number in it.
        const QDBusReply<uint> reply = notifications.call(
            QStringLiteral("Notify"), QStringLiteral("Kestrovia"), 0u, QString{}, notice.title,
            notice.body, QStringList{QStringLiteral("default"), notice.title}, QVariantMap{}, -1);
        if (!reply.isValid())
            return;
        by_number[reply.value()] = notice;
    }

    void close(const QString& id) override
    {
        // The map is keyed by number, so the id is found by a walk. The loop must end after erase,
        // which invalidates the iterator. An unknown id does nothing.
        for (auto it = by_number.begin(); it != by_number.end(); ++it)
            if (it->second.id == id)
            {
                QDBusInterface notifications{service, path, service, QDBusConnection::sessionBus()};
                notifications.call(QStringLiteral("CloseNotification"), it->first);
                by_number.erase(it);
                return;
            }
    }

public slots:
    void action_invoked(uint number, const QString&)
    {
        // The signal can also concern notifications of other applications; their numbers are not
        // in the map.
        const auto found = by_number.find(number);
        if (found == by_number.end())
            return;
        // A copy, because on_click may call close, as the update notice does, and that erases the
        // map entry while its function is still running.
        auto notice = found->second;
        if (notice.on_click)
            notice.on_click();
    }

private:
    std::map<uint, Notice> by_number;
};

// after may be empty; otherwise it runs once the install page was asked for, whatever open_url
// returned. The container must outlive the button.
QPushButton* upgrade_button(ProviderContainer& container, std::function<void()> after)
{
    auto* upgrade = new QPushButton{l10n().upgradeNow()};
    upgrade->setObjectName(QStringLiteral("upgrade-now"));
    upgrade->setStyleSheet(QStringLiteral("font-size: 14px;"));
    QObject::connect(upgrade, &QPushButton::clicked, upgrade,
                     [&container, after = std::move(after)]
                     {
                         launch_install_url(container);
                         if (after)
                             after();
                     });
    return upgrade;
}
} // namespace

std::shared_ptr<DesktopNotifier> DesktopNotifier::make_session_bus()
{
    return std::make_shared<SessionBusNotifier>();
}

// A change in one of the four fields, say a new description under the same version, makes it a
// different update.
bool update_info_equal(const UpdateInfo& a, const UpdateInfo& b)
{
    return a.version() == b.version() && a.url() == b.url() && a.title() == b.title() &&
           a.description() == b.description();
}

// An update with a blank version, or one whose card is still in the list, ends here without a card
// and without touching update_info, so no desktop notification follows either. Once the card has
// left the list, the same update gets a card again.
void announce_update_info(ProviderContainer& container, const UpdateInfo& info)
{
    if (blank(info.version()))
        return;
    for (const auto& shown : container.notifications().list().get())
        if (const auto* card = dynamic_cast<const UpdateAvailableNotification*>(shown.get());
            card && update_info_equal(card->info(), info))
            return;
    container.notifications().add(std::make_shared<UpdateAvailableNotification>(container, info));
    container.update_info().set(info);
}

bool launch_install_url(ProviderContainer& container)
{
    return container.open_url(install_url);
}

UpdateAvailableNotification::UpdateAvailableNotification(ProviderContainer& container,
                                                         UpdateInfo info)
    : container{container}, update{std::move(info)}
{
}

CardDescription UpdateAvailableNotification::describe() const
{
    const auto title = l10n().updateAvailableTitle(QString::fromStdString(update.version()));
    CardDescription card{CardIcon::logo, card_colors::accent, true, std::nullopt, title, {}, {}};
    // The function captures this, so the notification must live as long as it may be called. The
    // widget it returns has no parent yet and passes to the caller.
    card.content = [this, title](NotificationTile& tile) -> QWidget*
    {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout{content};
        column->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel{title};
        text->setStyleSheet(QStringLiteral("font-size: 16px;"));
        column->addWidget(text);
        // The card closes after the page was asked for, if it is still shown by then.
        column->addWidget(upgrade_button(container,
                                         [guard = QPointer<NotificationTile>{&tile}]
                                         {
                                             if (guard)
                                                 guard->close_notification();
                                         }),
                          0, Qt::AlignLeft);
        return content;
    };
    return card;
}

UpdateAvailable::UpdateAvailable(ProviderContainer& container, const UpdateInfo& info,
                                 QWidget* parent)
    : QFrame{parent}
{
    setObjectName(QStringLiteral("update-available"));
    // The selector keeps the background to this frame; a bare declaration would also reach the
    // widgets inside.
    setStyleSheet(QStringLiteral("#update-available { background: #f2f2f2; }"));
    auto* row = new QHBoxLayout{this};
    auto* logo = new QLabel{QStringLiteral("K")};
    logo->setFixedSize(40, 40);
    logo->setAlignment(Qt::AlignCenter);
    logo->setStyleSheet(QStringLiteral("background: #e95420; color: white;"));
    row->addWidget(logo);
    auto* title = new QLabel{l10n().updateAvailableTitle(QString::fromStdString(info.version()))};
    title->setObjectName(QStringLiteral("update-title"));
    title->setStyleSheet(QStringLiteral("font-size: 16px;"));
    row->addWidget(title);
    row->addStretch();
    row->addWidget(upgrade_button(container, {}));
}

UpdateSystemNotificationListener::UpdateSystemNotificationListener(ProviderContainer& container)
{
    watching = container.update_info().watch(
        [&container](const UpdateInfo& info)
        {
            // Made before the notice, so the click handler can carry it and close the very
            // notification it belongs to.
            const auto id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            container.desktop_notifier().show(
                {id, l10n().updateNotificationTitle(),
                 l10n().localNotificationUpdateBody(QString::fromStdString(info.version())),
                 [&container, id]
                 {
                     launch_install_url(container);
                     container.desktop_notifier().close(id);
                 }});
        });
}
} // namespace kestrovia::gui

#include "update_notice.moc"
