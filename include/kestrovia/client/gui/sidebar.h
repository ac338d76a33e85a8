// The GUI's navigation strip along the window's left edge: catalogue, instances, one entry per
// instance, help and settings. It is narrow (symbols only) until the pointer rests on it, and
// can be pinned open, when it pushes the content aside.
#pragma once

#include <kestrovia/client/gui/state/observable.h>

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>

class QVBoxLayout;
class QVariantAnimation;
class QLabel;
class QGraphicsOpacityEffect;

namespace kestrovia::gui
{
class ProviderContainer;
class ScheduledTimer;

constexpr int sidebar_wide_width = 240;
constexpr int sidebar_narrow_width = 60;

// The instance name of a sidebar key ("vm-<name>"), or none.
std::optional<QString> sidebar_vm_name(const QString& key);

// One entry: symbol, label, optional badge; drawn as selected with a white bar on its left.
class SidebarEntry final : public QPushButton
{
    Q_OBJECT
public:
    SidebarEntry(const QString& label, const QString& icon, QWidget* parent = nullptr);
    void set_selected(bool selected);
    bool selected() const noexcept { return is_selected; }
    void set_badge(const std::optional<QString>& badge);
    const std::optional<QString>& badge() const noexcept { return badge_text; }
    void set_wide(bool wide);
    // How visible the symbol is (the running-shell mark of an instance).
    void set_icon_visible(bool visible);
    bool icon_visible() const noexcept { return icon_shown; }
    QString label() const { return label_text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_text;
    QString icon_path;
    std::optional<QString> badge_text;
    bool is_selected = false;
    bool wide = false;
    double label_opacity = 0.0;
    QVariantAnimation* fade = nullptr;
    bool icon_shown = true;
};

class Sidebar final : public QWidget
{
    Q_OBJECT
public:
    explicit Sidebar(ProviderContainer& container, QWidget* parent = nullptr);
    ~Sidebar() override;

    // The entry of a key ("catalogue", "vms", "help", "settings", "vm-<name>"), or null.
    SidebarEntry* entry(const QString& key) const;
    QPushButton* pin_button() const { return pin; }

    // The pointer entering and leaving (also called by the tests).
    void pointer_entered();
    void pointer_left();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild_instances();
    void update_selection();
    void update_width();

    ProviderContainer& container;
    QLabel* wordmark;
    QGraphicsOpacityEffect* wordmark_opacity;
    QVariantAnimation* wordmark_fade;
    QPushButton* pin;
    std::map<QString, SidebarEntry*> fixed;
    QWidget* instance_list;
    QVBoxLayout* instance_layout;
    std::map<QString, SidebarEntry*> instances;
    std::map<QString, std::shared_ptr<Observable<int>>> shell_counts;
    std::map<QString, Watch> shell_watches;
    std::unique_ptr<ScheduledTimer> expand_timer;
    QVariantAnimation* width_animation;
    Watches watches;
};
} // namespace kestrovia::gui
