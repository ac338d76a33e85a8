// The screen of one instance: a header with its name, the switch between its shells and its
// details, its live usage figures and an actions menu; below it either the shells or the details
// page with its General, Resources, Bridged network and Mounts sections.
//
// A section that writes from a field's save action defers rebuilding until the save is over, so
// that no field is destroyed inside its own save.
#pragma once

#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QStackedLayout;
class QToolButton;

namespace kestrovia::gui
{
class ProviderContainer;
class DisableSection;
class CpuSparkline;
class CpuUsagesNotifier;
class MemoryUsage;
enum class VmAction;

// One entry of the actions menu: its label, black while the instance's state allows the action,
// greyed and deaf otherwise.
class ActionTile : public QWidget
{
    Q_OBJECT
public:
    ActionTile(ProviderContainer& container, const QString& name, VmAction action,
               std::function<void()> on_pressed, QWidget* parent = nullptr);
    bool allowed() const noexcept { return is_allowed; }
    QString text() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();

    VmAction action;
    std::function<void()> on_pressed;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    Watch watching;
    bool is_allowed = false;
    QLabel* label;
};

class VmActionButtons : public QWidget
{
    Q_OBJECT
public:
    VmActionButtons(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    QToolButton* button() const noexcept { return face; }
    QMenu* menu() const noexcept { return actions; }

private:
    void run(VmAction action);

    ProviderContainer& container;
    QString name;
    QToolButton* face;
    QMenu* actions;
};

class VmDetailsHeader : public QWidget
{
    Q_OBJECT
public:
    VmDetailsHeader(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    ~VmDetailsHeader() override;

private:
    void refresh();

    std::shared_ptr<Observable<DetailedInfoItem>> info;
    std::shared_ptr<Observable<VmDetailsLocation>> location;
    std::shared_ptr<CpuUsagesNotifier> cpu_usages;
    Watches watches;
    QPushButton* shells_button;
    QPushButton* details_button;
    CpuSparkline* sparkline;
    MemoryUsage* memory;
    MemoryUsage* disk;
};

// The details page: the four sections, the ones not being edited dimmed while one is.
class VmDetails : public QWidget
{
    Q_OBJECT
public:
    VmDetails(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    ~VmDetails() override;

    const std::vector<DisableSection*>& sections() const noexcept { return frames; }

private:
    std::shared_ptr<ActiveEditPageNotifier> edit_page;
    Watch watching;
    std::vector<DisableSection*> frames;
};

class VmDetailsScreen : public QWidget
{
    Q_OBJECT
public:
    VmDetailsScreen(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    ~VmDetailsScreen() override;

    VmDetailsLocation location() const { return current_location->get(); }
    // The details page while it is shown, else null.
    VmDetails* details() const noexcept { return details_page; }
    QWidget* shells() const noexcept { return shells_page; }

private:
    void show_location(VmDetailsLocation location);

    ProviderContainer& container;
    QString name;
    std::shared_ptr<Observable<VmDetailsLocation>> current_location;
    Watches watches;
    Watch open_shells;
    QStackedLayout* pages;
    QWidget* shells_page;
    VmDetails* details_page = nullptr;
};
} // namespace kestrovia::gui
