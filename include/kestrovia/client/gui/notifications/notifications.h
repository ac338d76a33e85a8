// The cards in the bottom-right corner of the window: one shared list that every part of the GUI
// adds to, the card kinds (in progress, error, warning, success with its time-out), the card that
// follows a pending operation, and the error handlers that turn a failure into a card.
#pragma once

#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace kestrovia::gui
{
class ProviderContainer;
class NotificationTile;

enum class CardIcon
{
    spinner,
    error,
    warning,
    success,
    logo
};

namespace card_colors
{
inline const QColor blue{0x00, 0x66, 0xcc};
inline const QColor red{0xc7, 0x16, 0x2b};
inline const QColor amber{0xf9, 0x9b, 0x11};
inline const QColor green{0x0e, 0x84, 0x20};
inline const QColor accent{0xe9, 0x54, 0x20};
} // namespace card_colors

// What a card shows now: its symbol, bar, close button and time-out, its content as plain text
// (what tests and logs read) and the content's widget.
struct CardDescription
{
    CardIcon icon = CardIcon::spinner;
    QColor bar_color = card_colors::blue;
    bool closeable = false;
    // Success cards close themselves after this, unless the pointer rests on them.
    std::optional<std::chrono::milliseconds> timeout;
    QString text;
    // The content; null shows `text` (rich text allowed). Called on every rebuild.
    std::function<QWidget*(NotificationTile& tile)> content;
    // The whole card answers a click (with a hand pointer).
    std::function<void(NotificationTile& tile)> on_click;
};

// One card. Its look may change (an operation that settles); the list compares cards by identity.
class Notification : public QObject
{
    Q_OBJECT
public:
    virtual CardDescription describe() const = 0;

signals:
    // The look changed: the tile rebuilds.
    void changed();
};
using NotificationPtr = std::shared_ptr<Notification>;

// A card of one fixed kind whose content is a text.
class SimpleNotification : public Notification
{
    Q_OBJECT
public:
    explicit SimpleNotification(CardDescription description);
    CardDescription describe() const override;

private:
    CardDescription description;
};

// The kinds, as their descriptions.
CardDescription in_progress_card(QString text);
CardDescription error_card(QString text);
CardDescription warning_card(QString text);
CardDescription success_card(QString text);
constexpr std::chrono::milliseconds success_timeout{5000};

NotificationPtr make_error_notification(const QString& text);
NotificationPtr make_warning_notification(const QString& text);
NotificationPtr make_success_notification(const QString& text);

// Follows a pending operation: in progress with `text`, then the success card with the text the
// future settles with, or the error card with its failure's text.
class OperationNotification final : public Notification
{
    Q_OBJECT
public:
    OperationNotification(QString text, Future<QString> result);
    CardDescription describe() const override;
    const Future<QString>& result() const noexcept { return outcome; }

private:
    QString text;
    Future<QString> outcome;
};

// The warning that the daemon runs a deprecated driver, with a link to leaving it.
class DeprecationNotification final : public Notification
{
    Q_OBJECT
public:
    DeprecationNotification(ProviderContainer& container, QUrl address);
    CardDescription describe() const override;
    const QUrl& address() const noexcept { return url; }

private:
    ProviderContainer& container;
    QUrl url;
};

// The text an error shows: the RPC layer's message, or the error's text.
inline QString shown_text(const Error& error)
{
    return QString::fromStdString(error.message());
}

class NotificationsNotifier
{
public:
    using List = std::vector<NotificationPtr>;

    // Oldest first.
    Observable<List>& list() { return notifications; }

    void add(NotificationPtr notification);
    // Removes the first occurrence; nothing when it is not there.
    void remove(const Notification* notification);

    // An operation card over `pending`: `on_success` turns the result into the success text,
    // `on_error` turns the failure's text into the error text (a throw of `on_success` is a
    // failure too).
    template <typename T>
    std::shared_ptr<OperationNotification>
    add_operation(const Future<T>& pending, const QString& loading,
                  std::function<QString(const QString& error)> on_error,
                  std::function<QString(const T& result)> on_success)
    {
        Promise<QString> chained;
        pending.on_settled(
            [chained, on_error, on_success](const Future<T>& settled) mutable
            {
                if (settled.has_error())
                    return chained.reject(
                        Error::other(on_error(shown_text(settled.error())).toStdString()));
                try
                {
                    chained.resolve(on_success(settled.value()));
                }
                catch (...)
                {
                    const auto error = error_from_exception(std::current_exception());
                    chained.reject(Error::other(on_error(shown_text(error)).toStdString()));
                }
            });
        auto card = std::make_shared<OperationNotification>(loading, chained.future());
        add(card);
        return card;
    }

    // An error card with `describe` applied to the error's shown text.
    void add_error(const Error& error, const std::function<QString(const QString&)>& describe);
    // A handler that turns an error into such a card (attach it to a pending result).
    std::function<void(const Error&)> notify_error(std::function<QString(const QString&)> describe);

private:
    Observable<List> notifications;
};
} // namespace kestrovia::gui
