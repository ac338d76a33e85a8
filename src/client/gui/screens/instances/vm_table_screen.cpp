/*
 * Builds the instance table screen and swaps it for a hint page when a poll has answered with no
 * instances. Vms lays out the title, tools, bulk action bar and grid, and rebuilds the grid from
 * InstanceTableState when the instances, the search, the running filter or the column choice
 * change. The small controls write to that state, and its watches bring the change back to the
 * views that depend on it. Widgets hold the container and state by reference, so both must outlive
 * them.
 */
#include <kestrovia/client/gui/screens/instances/bulk_actions_bar.h>
#include <kestrovia/client/gui/screens/instances/header_selection.h>
#include <kestrovia/client/gui/screens/instances/instance_table_icons.h>
#include <kestrovia/client/gui/screens/instances/instance_table_texts.h>
#include <kestrovia/client/gui/screens/instances/vm_table_screen.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;
namespace texts = instance_table_texts;

namespace
{
const QString catalogue_key = u"catalogue"_s;

QString text_of(const std::string& text)
{
    return QString::fromStdString(text);
}

// The table lays the final row's cells over their whole box, unlike data cells, which it insets by
// 10; this wrapper gives the totals the same margin so that they line up with the columns above.
QWidget* padded(QWidget* view)
{
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout{cell};
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(view);
    return cell;
}
} // namespace

SelectAllCheckbox::SelectAllCheckbox(InstanceTableState& state, QWidget* parent)
    : QCheckBox{parent}, state{state}
{
    setObjectName(u"select-all"_s);
    setTristate(true);
    // The watched values differ in type, hence the generic lambda; the argument is ignored because
    // refresh() reads the state afresh. The box depends on the selection and on which rows are
    // shown, so changes of either are watched.
    const auto refresh_on = [this](const auto&) { refresh(); };
    watches += state.selected_vms().watch(refresh_on);
    watches += state.search_name().watch(refresh_on);
    watches += state.running_only().watch(refresh_on);
    watches += state.shared().vm_infos().watch(refresh_on);
    refresh();
}

// Qt calls this on a click to advance the check state; the default for a tristate box would cycle
// through all three.
void SelectAllCheckbox::nextCheckState()
{
    // The box shows the selection; a click changes the selection, not the box.
    const auto shown = names_of(state.rows());
    state.selected_vms().set(select_all_clicked(state.selected_vms().get(), shown));
    refresh();
}

void SelectAllCheckbox::refresh()
{
    switch (select_all_state(state.selected_vms().get(), names_of(state.rows())))
    {
    case SelectAllState::unticked:
        setCheckState(Qt::Unchecked);
        break;
    case SelectAllState::ticked:
        setCheckState(Qt::Checked);
        break;
    case SelectAllState::indeterminate:
        setCheckState(Qt::PartiallyChecked);
        break;
    }
}

SelectVmCheckbox::SelectVmCheckbox(InstanceTableState& state, const QString& name, QWidget* parent)
    : QCheckBox{parent}, state{state}, name{name}
{
    setObjectName(u"select-"_s + name);
    watching = state.selected_vms().watch_now(
        [this](const InstanceNameSet& selection)
        {
            // Without the blocker, setChecked() would emit toggled and the handler below would
            // write the selection back while it is being announced.
            const QSignalBlocker quiet{this};
            setChecked(selection.contains(this->name));
        });
    connect(this, &QCheckBox::toggled, this,
            [this](bool checked) { this->state.toggle(this->name, checked); });
}

VmNameLink::VmNameLink(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}, container{container}, name{name}, link{new RichLabel{container, span(name),
                                                                            this}}
{
    setObjectName(u"name-link-"_s + name);
    link->setWordWrap(false);
    link->setToolTip(name);
    auto* layout = new QHBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(link);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(link, &RichLabel::link_tapped, this,
            [this] { this->container.set_sidebar_key(u"vm-"_s + this->name); });
    render();
}

// Measures the whole name rather than the elided run in the label; otherwise a narrow column would
// shrink the hint to the shortened text.
QSize VmNameLink::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(non_breaking(name)), link->sizeHint().height()};
}

void VmNameLink::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    render();
}

void VmNameLink::render()
{
    const auto whole = non_breaking(name);
    const auto shown = fontMetrics().elidedText(whole, Qt::ElideRight, std::max(width(), 1));
    // gui:: is needed because the member link hides the function of that name. The link target
    // uses the full name, whatever part of it is shown.
    link->set_run(gui::link(span(shown), u"vm-"_s + name));
}

IpAddresses::IpAddresses(const std::vector<QString>& addresses, QWidget* parent)
    : QWidget{parent}, first_address{new CopyableText{texts::none, this}},
      others{new QToolButton{this}}, menu{new QMenu{this}}
{
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(first_address, 1);
    row->addWidget(others);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    others->setObjectName(u"other-addresses"_s);
    others->setToolTip(texts::other_ip_addresses);
    others->setIcon(instance_table_icons::chevron_down(Qt::black));
    others->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    others->setAutoRaise(true);
    others->setPopupMode(QToolButton::InstantPopup);
    others->setStyleSheet(u"QToolButton::menu-indicator { image: none; }"_s);
    others->setMenu(menu);
    menu->setStyleSheet(u"QMenu::item { padding: 15px 16px; }"_s);
    // The menu is filled each time it opens, so address updates only need to replace rest; a menu
    // already open keeps its old entries until the next opening.
    connect(menu, &QMenu::aboutToShow, this, [this] { fill_menu(); });
    set_addresses(addresses);
}

void IpAddresses::set_addresses(const std::vector<QString>& addresses)
{
    const auto first = addresses.empty() ? texts::none : addresses.front();
    if (first_address->full_text() != first)
        first_address->set_text(first);
    // Three addresses leave two in rest and a badge of 2. The std::min stops an empty vector from
    // being advanced past its end; rest is then empty and the button hidden.
    rest.assign(addresses.begin() + std::min<std::size_t>(1, addresses.size()), addresses.end());
    others->setVisible(!rest.empty());
    // The badge: how many other addresses there are.
    others->setText(QString::number(rest.size()));
}

void IpAddresses::fill_menu()
{
    menu->clear();
    auto* heading = menu->addAction(texts::other_ip_addresses);
    heading->setEnabled(false);
    for (const auto& address : rest)
        menu->addAction(address); // choosing one only closes the menu
}

// The samples come from the state's history for this name, not from the cell, so a new cell for
// the same instance plots the history it finds there.
CpuUsageCell::CpuUsageCell(InstanceTableState& state, const QString& name, QWidget* parent)
    : CpuSparkline{parent}, history{state.cpu_usages(name)}
{
    setObjectName(u"cpu-"_s + name);
    watching = history->usages().watch_now([this](const std::vector<double>& samples)
                                           { set_samples(samples); });
}

SearchBox::SearchBox(InstanceTableState& state, QWidget* parent) : QLineEdit{parent}
{
    setObjectName(u"search-box"_s);
    setFixedWidth(220);
    setPlaceholderText(texts::search_instances);
    addAction(instance_table_icons::search(QColor{0x66, 0x66, 0x66}), QLineEdit::TrailingPosition);
    // Each edit goes straight to the state, with no delay or confirmation, and Vms rebuilds its
    // grid from there.
    connect(this, &QLineEdit::textChanged, this,
            [&state](const QString& text) { state.search_name().set(text); });
}

NoVms::NoVms(ProviderContainer& container, QWidget* parent)
    : QWidget{parent}, text{new RichLabel{container,
                                          spans({span(texts::return_to_the),
                                                 color(link(span(texts::catalogue), catalogue_key),
                                                       QColor::fromRgba(0xFF0066CC)),
                                                 span(texts::to_choose_your_instance)})}}
{
    setObjectName(u"no-vms"_s);
    auto* outer = new QHBoxLayout{this};
    // The two pairs of stretches centre a 400 pixel column; the widgets made without a parent get
    // theirs when the layouts take them.
    outer->addStretch(1);
    auto* column_widget = new QWidget;
    column_widget->setFixedWidth(400);
    auto* column = new QVBoxLayout{column_widget};
    column->addStretch(1);
    auto* logo = new QLabel;
    logo->setPixmap(instance_table_icons::logo(QColor{0xD9, 0xD9, 0xD9}).pixmap(40, 40));
    column->addWidget(logo);
    auto* heading = new QLabel{texts::zero_instances};
    heading->setObjectName(u"no-vms-heading"_s);
    heading->setStyleSheet(u"font-size: 24px;"_s);
    column->addWidget(heading);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addStretch(1);
    outer->addWidget(column_widget);
    outer->addStretch(1);
    connect(text, &RichLabel::link_tapped, this,
            [&container](const QString&) { container.set_sidebar_key(catalogue_key); });
}

// The chooser receives the column names once, computed by the lambda that is called in place, and
// two callbacks: one reads whether a column is shown, giving false for a name not listed, the
// other toggles it. The child widgets are created without a parent and adopted by the layouts
// below.
Vms::Vms(ProviderContainer& container, InstanceTableState& state, QWidget* parent)
    : QWidget{parent}, container{container}, state{state}, grid{new InstanceTable{
                                                               [](const DetailedInfoItem& entry)
                                                               { return text_of(entry.name()); }}},
      bar{new BulkActionsBar{container, state}}, search{new SearchBox{state}},
      chooser{new HeaderSelection{
          [&state]
          {
              std::vector<QString> names;
              for (const auto& header : state.headers())
                  names.push_back(header->name);
              return names;
          }(),
          [&state](const QString& name)
          {
              for (const auto& [column, shown] : state.enabled_headers().get())
                  if (column == name)
                      return shown;
              return false;
          },
          [&state](const QString& name, bool shown) { state.toggle_header(name, shown); }}},
      running{new Switch{state.running_only().get(),
                         [&state](bool value) { state.running_only().set(value); },
                         texts::show_running_only}}
{
    setObjectName(u"vms"_s);
    auto* column = new QVBoxLayout{this};

    auto* header = new QHBoxLayout;
    auto* title = new ElidedLabel{texts::all_instances};
    title->setObjectName(u"vms-title"_s);
    auto large = title->font();
    large.setPixelSize(37);
    title->setFont(large);
    header->addWidget(title, 1);
    auto* launch = new QPushButton{texts::launch};
    launch->setObjectName(u"vms-launch"_s);
    launch->setStyleSheet(
        u"QPushButton { color: white; background: #0E8620; padding: 6px 16px; }"_s);
    connect(launch, &QPushButton::clicked, this,
            [&container] { container.set_sidebar_key(catalogue_key); });
    header->addWidget(launch);
    column->addLayout(header);

    auto* tools = new QHBoxLayout;
    tools->addWidget(running);
    tools->addStretch(1);
    tools->addWidget(search);
    tools->addSpacing(8);
    tools->addWidget(chooser);
    column->addLayout(tools);

    column->addWidget(bar);
    column->addWidget(grid, 1);

    // Set before the first rebuild() so the initial rows already have it. The predicate reads the
    // live selection when it is called, so it needs no replacing when the selection changes.
    grid->set_highlight([&state](const DetailedInfoItem& entry)
                        { return state.selected_vms().get().contains(text_of(entry.name())); });
    // A selection change alters row bands and not rows, so it skips rebuild() and its new total
    // cells.
    watches += state.selected_vms().watch([this](const auto&) { grid->refresh_highlight(); });

    const auto rebuild_on = [this](const auto&) { rebuild(); };
    watches += container.vm_infos().watch(rebuild_on);
    watches += state.search_name().watch(rebuild_on);
    watches += state.running_only().watch(rebuild_on);
    watches += state.enabled_headers().watch(rebuild_on);
    rebuild();
}

// Gives one new cell per shown header, in header order. The table matches cells to columns by
// position, so a column without a total still needs an empty widget. The sums cover the rows
// passed in, so instances left out of state.rows() do not count.
std::vector<QWidget*> Vms::totals_row(const InstanceTable::Headers& headers,
                                      const std::vector<DetailedInfoItem>& rows) const
{
    std::vector<QWidget*> cells;
    for (const auto& header : headers)
    {
        if (header->name == texts::name_column)
        {
            auto* total = new QLabel{texts::total};
            total->setObjectName(u"total"_s);
            auto bold = total->font();
            bold.setBold(true);
            total->setFont(bold);
            cells.push_back(padded(total));
        }
        else if (header->name == texts::memory_column)
            cells.push_back(padded(new MemoryUsage{
                sum_of_bytes(
                    rows,
                    [](const auto& e) -> const auto& { return e.instance_info().memory_usage(); }),
                sum_of_bytes(
                    rows, [](const auto& e) -> const auto& { return e.memory_total(); })}));
        else if (header->name == texts::disk_column)
            cells.push_back(padded(new MemoryUsage{
                sum_of_bytes(
                    rows,
                    [](const auto& e) -> const auto& { return e.instance_info().disk_usage(); }),
                sum_of_bytes(
                    rows, [](const auto& e) -> const auto& { return e.disk_total(); })}));
        else
            cells.push_back(new QWidget);
    }
    return cells;
}

void Vms::rebuild()
{
    const auto headers = state.shown_headers();
    auto rows = state.rows();
    // The totals must be built before rows is moved into the grid below. With no rows there is no
    // final row.
    auto final_row = rows.empty() ? std::nullopt
                                  : std::optional<std::vector<QWidget*>>{totals_row(headers, rows)};
    grid->set(headers, std::move(rows), std::move(final_row));
}

// Each Vms page made by choose_page() is given this one state, so the selection and filters it
// holds carry over when the page is swapped.
VmTableScreen::VmTableScreen(ProviderContainer& container, QWidget* parent)
    : QWidget{parent}, container{container}, state{container.kept<InstanceTableState>()}
{
    setObjectName(u"vm-table-screen"_s);
    auto* layout = new QVBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    const auto choose_on = [this](const auto&) { choose_page(); };
    watches += container.poll_state().watch(choose_on);
    watches += container.vm_infos().watch(choose_on);
    choose_page();
}

Vms* VmTableScreen::populated() const
{
    return qobject_cast<Vms*>(current);
}

void VmTableScreen::choose_page()
{
    // Only an answered poll with nothing to show is empty; loading and failures show the table.
    const auto empty =
        container.poll_state().get().has_data() && container.vm_infos().get().empty();
    // Keeps the page while the answer stays the same; without this, each update of the instances
    // would destroy the table along with its sorting and scroll position.
    if (current && empty == showing_empty)
        return;
    // Deleting the old page also takes it out of the layout. On the first call current is null,
    // which delete accepts.
    delete current;
    showing_empty = empty;
    if (empty)
        current = new NoVms{container, this};
    else
        current = new Vms{container, state, this};
    layout()->addWidget(current);
    current->show();
}
} // namespace kestrovia::gui
