/*
 * Supplies the notifications behind the cards and the notifier that holds their list. A
 * notification describes its card on demand; when it emits changed, its tile asks again and
 * rebuilds itself. The notifier never edits the list in place: it changes a copy and sets that,
 * and the list widget watching it adds or drops tiles to match.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovia::gui
{
// The braces fill the card in order: icon, bar colour, closeable, timeout, text, then content and
// click handler left empty. With no close button and no timeout, this card stays until its
// notification changes or is removed.
CardDescription in_progress_card(QString text)
{
    return {CardIcon::spinner, card_colors::blue, false, std::nullopt, std::move(text), {}, {}};
}

CardDescription error_card(QString text)
{
    return {CardIcon::error, card_colors::red, true, std::nullopt, std::move(text), {}, {}};
}

CardDescription warning_card(QString text)
{
    return {CardIcon::warning, card_colors::amber, true, std::nullopt, std::move(text), {}, {}};
}

// Of the four kinds only this one has a timeout, so a tile that turns from in progress to success
// starts its countdown at that moment.
CardDescription success_card(QString text)
{
    return {CardIcon::success, card_colors::green, true, success_timeout, std::move(text), {}, {}};
}

SimpleNotification::SimpleNotification(CardDescription description)
    : description{std::move(description)}
{
}

CardDescription SimpleNotification::describe() const
{
    return description;
}

NotificationPtr make_error_notification(const QString& text)
{
    return std::make_shared<SimpleNotification>(error_card(text));
}

NotificationPtr make_warning_notification(const QString& text)
{
    return std::make_shared<SimpleNotification>(warning_card(text));
}

NotificationPtr make_success_notification(const QString& text)
{
    return std::make_shared<SimpleNotification>(success_card(text));
}

OperationNotification::OperationNotification(QString text, Future<QString> result)
    : text{std::move(text)}, outcome{std::move(result)}
{
    // The future may settle after the notification is gone, so the callback holds a QPointer,
    // which turns null on destruction, instead of a bare this.
    outcome.on_settled(
        [guard = QPointer<OperationNotification>{this}](const Future<QString>&)
        {
            if (guard)
                emit guard->changed();
        });
}

CardDescription OperationNotification::describe() const
{
    // The order matters: the error is asked for only once the future has settled, and the value
    // only once an error is ruled out. The value is itself the success text and replaces the one
    // shown while pending.
    if (outcome.pending())
        return in_progress_card(text);
    if (outcome.has_error())
        return error_card(shown_text(outcome.error()));
    return success_card(outcome.value());
}

DeprecationNotification::DeprecationNotification(ProviderContainer& container, QUrl address)
    : container{container}, url{std::move(address)}
{
}

CardDescription DeprecationNotification::describe() const
{
    auto card = warning_card(l10n().deprecatedDriver());
    // A tile prefers content over the plain text. The widget is built anew on each rebuild and has
    // no parent until the tile's layout adopts it. The captured this stays valid because the tile
    // shares ownership of its notification.
    card.content = [this](NotificationTile&) -> QWidget*
    {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout{content};
        column->setContentsMargins(0, 0, 0, 0);
        auto* text = new QLabel{l10n().deprecatedDriver()};
        text->setWordWrap(true);
        column->addWidget(text);
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        column->addWidget(divider);
        auto* row = new QHBoxLayout;
        row->addStretch();
        auto* learn_more = new QPushButton{l10n().learnMore()};
        learn_more->setObjectName(QStringLiteral("learn-more"));
        // The card stays: the user may want the page again.
        QObject::connect(learn_more, &QPushButton::clicked, learn_more,
                         [this] { container.open_url(url); });
        row->addWidget(learn_more);
        column->addLayout(row);
        return content;
    };
    return card;
}

void NotificationsNotifier::add(NotificationPtr notification)
{
    // A copy to append to; watchers see the change through set. New entries go to the back, and
    // the list widget puts the newest on top.
    auto next = notifications.get();
    next.push_back(std::move(notification));
    notifications.set(std::move(next));
}

void NotificationsNotifier::remove(const Notification* notification)
{
    auto next = notifications.get();
    const auto found =
        std::find_if(next.begin(), next.end(),
                     [&](const NotificationPtr& shown) { return shown.get() == notification; });
    // A notification already removed is no error: nothing is set, so watchers aren't woken. The
    // pointer is only compared, never dereferenced.
    if (found == next.end())
        return;
    next.erase(found);
    notifications.set(std::move(next));
}

void NotificationsNotifier::add_error(const Error& error,
                                      const std::function<QString(const QString&)>& describe)
{
    // describe receives the error's text and returns the whole sentence for the card. It must not
    // be empty, since calling an empty std::function throws.
    add(make_error_notification(describe(shown_text(error))));
}

std::function<void(const Error&)>
NotificationsNotifier::notify_error(std::function<QString(const QString&)> describe)
{
    // The handler owns its copy of describe but holds the notifier as a bare pointer, so the
    // notifier must outlive it.
    return [this, describe = std::move(describe)](const Error& error)
    { add_error(error, describe); };
}
} // namespace kestrovia::gui
