/*
 * Builds the screen of one instance: a header above a page of terminals and a page of details. The
 * location kept in DetailsState connects them: the header's buttons set it, and the header's look
 * and the screen's visible page follow it through watches. The terminals live as long as the
 * screen, while the details page is built when it is visited and deleted when it is left. Within
 * the details, the active edit page decides which sections are dimmed. The action menu in the
 * header runs operations on the instance and asks before deleting.
 */
#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/screens/details/bridged_details.h>
#include <kestrovia/client/gui/screens/details/general_details.h>
#include <kestrovia/client/gui/screens/details/header_layout.h>
#include <kestrovia/client/gui/screens/details/mount_details.h>
#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/screens/details/section_frame.h>
#include <kestrovia/client/gui/screens/details/vm_details_screen.h>
#include <kestrovia/client/gui/screens/instances/bulk_actions_bar.h>
#include <kestrovia/client/gui/screens/instances/instance_table_state.h>
#include <kestrovia/client/gui/screens/instances/vm_action.h>
#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>
#include <kestrovia/client/gui/screens/terminal/terminal_tabs.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace kestrovia::gui
{
namespace
{
QString location_label(VmDetailsLocation location)
{
    return location == VmDetailsLocation::shells ? QStringLiteral("Shells")
                                                 : QStringLiteral("Details");
}

void style_location_button(QPushButton& button, bool current)
{
    button.setStyleSheet(current ? QStringLiteral("QPushButton { background: #333333; color: "
                                                  "white; border: 1px solid #333333; "
                                                  "border-radius: 0; padding: 6px 16px; }")
                                 : QStringLiteral("QPushButton { background: white; color: black; "
                                                  "border: 1px solid #333333; border-radius: 0; "
                                                  "padding: 6px 16px; }"));
}

// The children may come without a parent: the layout makes them children of the row, which then
// owns them. The fixed size policy keeps the row at its size hint instead of letting it be
// stretched.
QWidget* row_of(std::vector<QWidget*> children, int spacing, QWidget* parent)
{
    auto* row = new QWidget{parent};
    auto* layout = new QHBoxLayout{row};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (auto* child : children)
        layout->addWidget(child);
    row->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return row;
}

// The margins of 29 and 30 leave exactly the one pixel of the line in a height of 60.
QFrame* section_divider(QWidget* parent)
{
    auto* holder = new QFrame{parent};
    holder->setFixedHeight(60);
    auto* layout = new QVBoxLayout{holder};
    layout->setContentsMargins(0, 29, 0, 30);
    auto* line = new QFrame{holder};
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #D9D9D9;"));
    layout->addWidget(line);
    return holder;
}
} // namespace

// One entry of the action menu. It watches the instance itself, so its colour, its cursor and
// whether it reacts can change while the menu is open.
ActionTile::ActionTile(ProviderContainer& container, const QString& name, VmAction action,
                       std::function<void()> on_pressed, QWidget* parent)
    : QWidget{parent}, action{action}, on_pressed{std::move(on_pressed)}
{
    info = container.vm_info(name);
    setFixedHeight(48);
    setMinimumWidth(140);
    auto* layout = new QHBoxLayout{this};
    layout->setContentsMargins(16, 0, 16, 0);
    // The qualification is needed because the member label hides the function of the same name.
    label = new QLabel{gui::label(action), this};
    layout->addWidget(label);
    watching = info->watch([this](const DetailedInfoItem&) { refresh(); });
    refresh();
}

QString ActionTile::text() const
{
    return label->text();
}

// The tile is only drawn grey and stays an enabled widget; what refuses the click is is_allowed,
// which mouseReleaseEvent() checks.
void ActionTile::refresh()
{
    // The entries follow the instance's state while the menu is open.
    is_allowed = allowed_statuses(action).count(status_of(info->get())) > 0;
    label->setStyleSheet(is_allowed ? QStringLiteral("color: black;")
                                    : QStringLiteral("color: #9E9E9E;"));
    setCursor(is_allowed ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// The event is accepted even when the action is refused, so that it does not pass on to the menu
// behind the tile.
void ActionTile::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (!is_allowed || event->button() != Qt::LeftButton)
        return;
    if (on_pressed)
        on_pressed();
}

// The tiles are the default widgets of the menu's entries and belong to them, and the entries
// belong to the menu.
VmActionButtons::VmActionButtons(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}, container{container}, name{name}
{
    auto* layout = new QHBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    face = new QToolButton{this};
    face->setObjectName(QStringLiteral("actions"));
    face->setText(QStringLiteral("Actions"));
    face->setToolTip(QStringLiteral("Show actions"));
    face->setFixedSize(110, 36);
    face->setPopupMode(QToolButton::InstantPopup);
    auto font = face->font();
    font.setBold(true);
    face->setFont(font);
    face->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid #333333; padding: 0 8px; "
                                       "background: white; color: black; }"));
    layout->addWidget(face);

    actions = new QMenu{face};
    for (const auto action :
         {VmAction::start, VmAction::stop, VmAction::suspend, VmAction::delete_})
    {
        auto* entry = new QWidgetAction{actions};
        entry->setDefaultWidget(new ActionTile{container, name, action,
                                               [this, action]
                                               {
                                                   // The tile handles the click itself and does not
                                                   // trigger its menu entry, so the menu has to be
                                                   // closed by hand. That happens before run(), which
                                                   // may open a dialog.
                                                   actions->close();
                                                   run(action);
                                               }});
        actions->addAction(entry);
    }
    face->setMenu(actions);
}

void VmActionButtons::run(VmAction action)
{
    // A copy of this lambda goes into the deletion dialog and is used after run() has returned. It
    // holds this, which is why the dialog is given this widget as its parent.
    const auto act = [this](VmAction chosen)
    {
        try
        {
            run_action(container, chosen, {name});
        }
        catch (const std::exception& error)
        {
            // No daemon client: the action fails as its request would.
            container.notifications().add(make_error_notification(
                operation_texts(chosen, {name}).failure(QString::fromUtf8(error.what()))));
        }
    };
    if (action != VmAction::delete_)
        return act(action);
    // The deletion is confirmed first; it deletes with purge.
    auto* dialog = delete_instance_dialog([act] { act(VmAction::delete_); }, 1, this);
    // open() returns at once and no pointer to the dialog is kept, so the dialog has to delete
    // itself when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// The widgets start out empty and are filled at the end, by refresh() and by the watch on the CPU
// samples.
VmDetailsHeader::VmDetailsHeader(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}
{
    info = container.vm_info(name);
    location = container.kept<DetailsState>().location(name);
    cpu_usages = container.kept<InstanceTableState>().cpu_usages(name);

    auto* margins = new QVBoxLayout{this};
    margins->setContentsMargins(20, 20, 20, 20);
    auto* holder = new QWidget{this};
    auto* layout = new HeaderLayout{holder};
    margins->addWidget(holder);

    auto* title = new CopyableText{non_breaking(name), holder};
    title->setObjectName(QStringLiteral("name"));
    auto font = title->font();
    font.setPixelSize(24);
    font.setWeight(QFont::Light);
    title->setFont(font);
    // Ignoring the width hint keeps a long instance name from forcing the header wider.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    shells_button = new QPushButton{location_label(VmDetailsLocation::shells)};
    shells_button->setObjectName(QStringLiteral("shells"));
    details_button = new QPushButton{location_label(VmDetailsLocation::details)};
    details_button->setObjectName(QStringLiteral("details"));
    auto* buttons = row_of({shells_button, details_button}, 0, holder);

    sparkline = new CpuSparkline;
    memory = new MemoryUsage{{}, {}};
    disk = new MemoryUsage{{}, {}};
    auto* usage = row_of({new VmStat{QStringLiteral("CPU USAGE"), sparkline, 120, 35},
                          new VmStat{QStringLiteral("MEMORY USAGE"), memory, 110, 35},
                          new VmStat{QStringLiteral("DISK USAGE"), disk, 110, 35}},
                         40, holder);
    auto* menu = new VmActionButtons{container, name, holder};

    layout->addWidget(title);
    layout->addWidget(buttons);
    layout->addWidget(usage);
    layout->addWidget(menu);

    // The buttons only set the location. Their look and the page below change through the watches
    // on it, so a change from elsewhere, such as the handler for opening shells, has the same
    // effect.
    connect(shells_button, &QPushButton::clicked, this,
            [this] { location->set(VmDetailsLocation::shells); });
    connect(details_button, &QPushButton::clicked, this,
            [this] { location->set(VmDetailsLocation::details); });
    watches += info->watch([this](const DetailedInfoItem&) { refresh(); });
    watches += location->watch([this](VmDetailsLocation) { refresh(); });
    // The samples go straight to the sparkline; refresh() does not touch it.
    watches += cpu_usages->usages().watch_now([this](const std::vector<double>& samples)
                                              { sparkline->set_samples(samples); });
    refresh();
}

VmDetailsHeader::~VmDetailsHeader() = default;

// Reads everything again whichever watch called it, so it does not matter whether the instance or
// the location changed.
void VmDetailsHeader::refresh()
{
    const auto& item = info->get();
    memory->set_values(QString::fromStdString(item.instance_info().memory_usage()),
                       QString::fromStdString(item.memory_total()));
    disk->set_values(QString::fromStdString(item.instance_info().disk_usage()),
                     QString::fromStdString(item.disk_total()));
    style_location_button(*shells_button, location->get() == VmDetailsLocation::shells);
    style_location_button(*details_button, location->get() == VmDetailsLocation::details);
}

// Stacks the sections in one scrolling column and passes each change of the active edit page on to
// their frames.
VmDetails::VmDetails(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}
{
    edit_page = container.kept<DetailsState>().active_edit_page(name);

    auto* outer = new QVBoxLayout{this};
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea{this};
    // Makes the page follow the width of the scroll area; otherwise it would keep a size of its
    // own.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout{page};
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    const auto services = MountEditorServices::from(container.bridge(), KvPlatform::instance());
    // Each frame lists the edit pages during which it stays usable. While mounts are edited, only
    // the frame of MountDetails does; with no active page, all of them do. The list for
    // GeneralDetails is empty, so any edit dims it.
    frames = {
        new DisableSection{{}, new GeneralDetails{container, name}, page},
        new DisableSection{
            {ActiveEditPage::resources}, new ResourcesDetails{container, name}, page},
        new DisableSection{{ActiveEditPage::bridge}, new BridgedDetails{container, name}, page},
        new DisableSection{
            {ActiveEditPage::mounts}, new MountDetails{container, name, services}, page},
    };
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        // Dividers stand only between sections: four sections get three.
        if (i > 0)
            column->addWidget(section_divider(page));
        column->addWidget(frames[i]);
    }
    scroll->setWidget(page);

    // Set after frames is filled, because the callback goes over it.
    watching = edit_page->page().watch_now(
        [this](const std::optional<ActiveEditPage>& active)
        {
            for (auto* frame : frames)
                frame->set_active_page(active);
        });
}

VmDetails::~VmDetails() = default;

VmDetailsScreen::VmDetailsScreen(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}, container{container}, name{name}
{
    current_location = container.kept<DetailsState>().location(name);
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new VmDetailsHeader{container, name, this});
    pages = new QStackedLayout;
    column->addLayout(pages, 1);

    // The terminal tabs keep their state while hidden, so running shells survive a visit to the
    // details.
    shells_page = new TerminalTabs{container, name, this};
    shells_page->setObjectName(QStringLiteral("terminal-tabs"));
    pages->addWidget(shells_page);

    // show_location() uses pages and shells_page, so both have to be in place before this watch.
    watches += current_location->watch_now([this](VmDetailsLocation location)
                                           { show_location(location); });
    open_shells = container.add_open_shells_handler(
        [this](const QString& instance)
        {
            // The request names an instance, and this screen answers for its own only. Here and
            // below, this-> is needed because the plain names would mean the constructor's
            // parameters, which the lambda does not capture.
            if (instance != this->name)
                return;
            current_location->set(VmDetailsLocation::shells);
            start_current_shell(this->container, instance);
        });
}

VmDetailsScreen::~VmDetailsScreen() = default;

// Being called twice with the same location does no harm: an existing details page is kept, and on
// the shells there is none left to delete.
void VmDetailsScreen::show_location(VmDetailsLocation location)
{
    if (location == VmDetailsLocation::details)
    {
        if (!details_page)
        {
            details_page = new VmDetails{container, name, this};
            pages->addWidget(details_page);
        }
        pages->setCurrentWidget(details_page);
        // With the proxy left in place, focus given to the screen would go to the terminals, which
        // are now hidden.
        setFocusProxy(nullptr);
        return;
    }
    pages->setCurrentWidget(shells_page);
    // Showing the screen, or its shells, gives the current terminal the keyboard.
    setFocusProxy(shells_page);
    // A hidden screen does not ask for the focus here. The proxy set above passes it on to the
    // terminals when the screen is given it later.
    if (isVisible())
        shells_page->setFocus(Qt::OtherFocusReason);
    // Hidden, the details page is discarded: every section leaves its edit mode.
    if (details_page)
    {
        // The terminals are already the current page, so the removal does not change what shows.
        // The pointer is cleared so that the next visit builds a new page.
        pages->removeWidget(details_page);
        delete details_page;
        details_page = nullptr;
    }
}
} // namespace kestrovia::gui
