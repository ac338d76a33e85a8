// The view of the notification list: the cards bottom to top in the order added, each in a tile
// that answers its close request, success cards draining their bar until they close themselves.
// A card paints itself white on a soft shadow inside its tile, and its symbols are drawn: an
// outlined check circle, an outlined cancel symbol, a rounded warning triangle.
#pragma once

#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QAbstractButton>
#include <QFont>
#include <QFrame>
#include <QScrollArea>

#include <memory>
#include <vector>

class QProgressBar;
class QVBoxLayout;
class QVariantAnimation;

namespace kestrovia::gui
{
class ProviderContainer;
class ScheduledTimer;

// One card in the list; closing it removes its notification from the list.
class NotificationTile final : public QFrame
{
    Q_OBJECT
public:
    NotificationTile(ProviderContainer& container, NotificationPtr notification,
                     QWidget* parent = nullptr);
    ~NotificationTile() override;

    const NotificationPtr& notification() const noexcept { return shown; }
    const CardDescription& description() const noexcept { return look; }
    ProviderContainer& provider_container() const { return container; }
    // The card's close request.
    void close_notification();
    // The filled share of the left bar (draining on success cards).
    double progress() const;
    QAbstractButton* close_button() const { return closer; }
    // Where the white card lies inside the tile: the rest is the room of its shadow.
    QRect card_rect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void rebuild();
    void start_clock();
    void stop_clock();

    ProviderContainer& container;
    NotificationPtr shown;
    CardDescription look;
    QProgressBar* bar = nullptr;
    QAbstractButton* closer = nullptr;
    QWidget* body = nullptr;
    std::unique_ptr<ScheduledTimer> timeout;
    QVariantAnimation* drain = nullptr;
    bool hovered = false;
};

// The text wrapped at `width` in `font`, cut after `lines` lines with an ellipsis when longer.
QString cut_to_lines(const QString& text, const QFont& font, qreal width, int lines);

// The text with places to break a line inside its long words (zero-width spaces after the
// separators of paths and addresses, and within any long run without one), so that a path or an
// address in a message wraps inside a card instead of running out of it.
QString with_line_breaks(const QString& text);

// Sends the close request to the tile that holds `inside`; nothing outside a tile.
void close_notification(QWidget* inside);

class NotificationList final : public QScrollArea
{
    Q_OBJECT
public:
    explicit NotificationList(ProviderContainer& container, QWidget* parent = nullptr);
    ~NotificationList() override;

    // The tiles, oldest first (the oldest at the bottom).
    std::vector<NotificationTile*> tiles() const;
    // The height the cards need at `width`, at most `limit`.
    int wanted_height(int width, int limit) const;

signals:
    // The cards or the height they need changed.
    void content_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();

    ProviderContainer& container;
    QWidget* column;
    QVBoxLayout* layout;
    std::vector<NotificationTile*> mirror;
    Watch watching;
};
} // namespace kestrovia::gui
