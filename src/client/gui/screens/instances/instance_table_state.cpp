/*
 * Holds the instance table's state, namely search text, running filter, visible columns, selected
 * names and CPU histories, together with the column definitions that turn an instance into cell
 * widgets. A change of search, filter or sidebar key empties the selection, and names that no
 * longer exist drop out of it. The table gets its rows and columns from rows() and
 * shown_headers(), computed from the current values. Cell builders receive the cell's previous
 * widget and update it, return it as it is, or make a new one when it does not fit.
 */
#include <kestrovia/client/gui/screens/instances/instance_table_state.h>
#include <kestrovia/client/gui/screens/instances/instance_table_texts.h>
#include <kestrovia/client/gui/screens/instances/vm_table_screen.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QHBoxLayout>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;
namespace texts = instance_table_texts;

namespace
{
QString text_of(const std::string& text)
{
    return QString::fromStdString(text);
}

// The cell's view when it is one of the kind, or a new one.
template <typename View, typename Make>
View* reuse(QWidget* previous, Make make)
{
    // The cast gives null both for a missing widget and for one of another kind, so either case
    // ends in make().
    if (auto* view = qobject_cast<View*>(previous))
        return view;
    return make();
}

// The checkbox centred in its cell.
class CentredCheckbox : public QWidget
{
public:
    CentredCheckbox(InstanceTableState& state, const QString& name)
        : box{new SelectVmCheckbox{state, name, this}}
    {
        auto* row = new QHBoxLayout{this};
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(box, 0, Qt::AlignCenter);
        // The cell grows to fill the space it is given, which leaves the layout room to centre the
        // box.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    SelectVmCheckbox* box;
};

// The select-all box centred in its header cell, as each row's box is in its own cell, so that
// all of them stand in one line.
QWidget* centred_select_all(InstanceTableState& state)
{
    auto* cell = new QWidget;
    auto* row = new QHBoxLayout{cell};
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new SelectAllCheckbox{state, cell}, 0, Qt::AlignCenter);
    cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return cell;
}

ElidedLabel* zone_cell(const DetailedInfoItem& entry, QWidget* previous)
{
    const auto zone = text_of(entry.zone().name());
    auto* label = reuse<ElidedLabel>(previous, [] { return new ElidedLabel; });
    label->set_text(non_breaking(zone.isEmpty() ? texts::not_available : zone));
    return label;
}

CopyableText* image_cell(const DetailedInfoItem& entry, QWidget* previous)
{
    const auto release = text_of(entry.instance_info().current_release());
    // Trimming only decides whether there is anything to show, so a release made of blanks reads
    // as none; otherwise the release keeps its own spacing.
    const auto shown = release.trimmed().isEmpty() ? texts::none : non_breaking(release);
    auto* text = reuse<CopyableText>(previous, [] { return new CopyableText{{}}; });
    // An unchanged release leaves the reused widget untouched.
    if (text->full_text() != shown)
        text->set_text(shown);
    return text;
}

// Splits the address list between two columns: for the addresses a, b and c, first gives a, and
// otherwise the result is b and c. An instance with a single address therefore has nothing in the
// second column, and one with none is empty in both.
std::vector<QString> addresses_of(const DetailedInfoItem& entry, bool first)
{
    std::vector<QString> addresses;
    const auto& ipv4 = entry.instance_info().ipv4();
    for (int i = first ? 0 : 1; i < ipv4.size() && (!first || i < 1); ++i)
        addresses.push_back(text_of(ipv4[i]));
    return addresses;
}

IpAddresses* addresses_cell(const DetailedInfoItem& entry, QWidget* previous, bool first)
{
    const auto addresses = addresses_of(entry, first);
    auto* view = reuse<IpAddresses>(previous, [&] { return new IpAddresses{addresses}; });
    // Needed for a reused view, which still holds the addresses of the entry it showed before.
    // usage_cell sets its values again for the same reason.
    view->set_addresses(addresses);
    return view;
}

MemoryUsage* usage_cell(const std::string& used, const std::string& total, QWidget* previous)
{
    auto* view = reuse<MemoryUsage>(previous,
                                    [&] {
                                        return new MemoryUsage{text_of(used), text_of(total)};
                                    });
    view->set_values(text_of(used), text_of(total));
    return view;
}

bool is_launching(ProviderContainer& container, const std::string& name)
{
    for (const auto& placeholder : container.launching_vms().get())
        if (placeholder.name() == name)
            return true;
    return false;
}
} // namespace

// Turns the changing entry of one instance into the series of CPU usages that its graph draws. The
// history compares successive counters, and the result is published in samples.
CpuUsagesNotifier::CpuUsagesNotifier(ProviderContainer& container, const QString& name)
    : instance{name}, entry{container.vm_info(name)}
{
    // The first sample is taken from the entry of now: the busy share since the guest booted.
    // An instance that does not run uses no CPU: its graph is empty at once rather than keeping
    // its last curve, and when it runs again its counters, which start from its boot, are read
    // without the old ones as a baseline.
    watching = entry->watch_now(
        [this](const DetailedInfoItem& item)
        {
            const auto status = status_of(item);
            // An instance in delayed shutdown still gets its samples added, just as a running one
            // does.
            if (status == InstanceStatus::RUNNING || status == InstanceStatus::DELAYED_SHUTDOWN)
                history.add(item.instance_info().cpu_times());
            else
                history.clear();
            // Set after either branch, so a cleared history is published as an empty series.
            samples.set({history.usages().begin(), history.usages().end()});
        });
}

InstanceTableState::InstanceTableState(ProviderContainer& container)
    : container{container}, histories{
                                [&container](const QString& name)
                                { return std::make_shared<CpuUsagesNotifier>(container, name); },
                                Family<QString, CpuUsagesNotifier>::Lifetime::transient}
{
    // Ten columns, all visible at first. shown_headers() matches these names with those in
    // headers(), so a column added there but not here would never be shown.
    EnabledHeaders all;
    for (const auto* name :
         {&texts::checkbox_column, &texts::name_column, &texts::state_column, &texts::zone_column,
          &texts::cpu_column, &texts::memory_column, &texts::disk_column, &texts::image_column,
          &texts::private_ip_column, &texts::public_ip_column})
        all.emplace_back(*name, true);
    enabled.set(std::move(all));

    // The bulk actions work on the selected names whether or not their rows are visible. Emptying
    // the selection keeps them from reaching instances that a new search or filter has hidden.
    const auto clear = [this](const auto&) { selected.set({}); };
    watches += search.watch(clear);
    watches += running.watch(clear);
    watches += container.sidebar_key().watch(clear);
    watches += container.vm_names().watch(
        [this](const std::vector<QString>& names) {
            // Instances that are gone leave the selection and the rest stay: with a and b selected
            // and the names now a and c, a remains.
            selected.set(keep_existing(selected.get(), {names.begin(), names.end()}));
        });
}

// Works on a copy and stores it in one go, so the watchers see the finished selection. Selecting a
// name twice, or removing one that is not selected, leaves the same names.
void InstanceTableState::toggle(const QString& name, bool select)
{
    auto next = selected.get();
    if (select)
        next.insert(name);
    else
        next.remove(name);
    selected.set(std::move(next));
}

// A name that matches no column changes no flag. The pairs keep their order.
void InstanceTableState::toggle_header(const QString& name, bool shown)
{
    auto next = enabled.get();
    for (auto& [column, value] : next)
        if (column == name)
            value = shown;
    enabled.set(std::move(next));
}

// Built on the first call and kept, so later calls return the same header objects. Several
// builders capture this state, which therefore has to outlive the headers and their copies.
const InstanceTable::Headers& InstanceTableState::headers()
{
    if (!columns.empty())
        return columns;
    using Header = InstanceTable::Header;
    // Capturing this reference by reference binds to the container itself, not to the local name,
    // so the builders remain valid after this function returns, for as long as the container
    // lives.
    auto& shared = container;
    const auto plain = [](const QString& name) { return default_header_builder(name); };
    // This order is also the order in which shown_headers() returns the columns.
    columns = {
        std::make_shared<Header>(
            texts::checkbox_column, [this](const QString&) { return centred_select_all(*this); },
            nullptr, 50, 50,
            [this](const DetailedInfoItem& entry, QWidget* previous) -> QWidget*
            {
                // The box is tied to an instance name when it is made, so a cell is kept only for
                // the same name. The cast is dynamic_cast because CentredCheckbox does not declare
                // Q_OBJECT, which qobject_cast requires.
                const auto name = text_of(entry.name());
                if (auto* cell = dynamic_cast<CentredCheckbox*>(previous);
                    cell && cell->box->instance() == name)
                    return cell;
                return new CentredCheckbox{*this, name};
            }),
        std::make_shared<Header>(
            texts::name_column, plain,
            [](const DetailedInfoItem& entry) { return text_of(entry.name()); }, 115, 70,
            [&shared](const DetailedInfoItem& entry, QWidget* previous) -> QWidget*
            {
                // A link is likewise bound to its instance, so another name in this cell needs a
                // new link.
                const auto name = text_of(entry.name());
                if (auto* link = qobject_cast<VmNameLink*>(previous);
                    link && link->instance() == name)
                    return link;
                return new VmNameLink{shared, name};
            }),
        std::make_shared<Header>(
            texts::state_column, plain,
            [](const DetailedInfoItem& entry)
            { return text_of(InstanceStatus::Status_Name(entry.instance_status().status())); },
            110, 70,
            [&shared](const DetailedInfoItem& entry, QWidget* previous) -> QWidget*
            {
                // Unlike the link, the icon holds no name, so an icon left by another instance can
                // be reused once its status is set.
                const auto status = entry.instance_status().status();
                const auto launching = is_launching(shared, entry.name());
                auto* icon = reuse<VmStatusIcon>(previous,
                                                 [&] {
                                                     return new VmStatusIcon{status, launching};
                                                 });
                icon->set_status(status, launching);
                return icon;
            }),
        std::make_shared<Header>(
            texts::zone_column, plain,
            [](const DetailedInfoItem& entry)
            {
                // Falls back to the same text as zone_cell, apart from the non-breaking form used
                // for display.
                const auto zone = text_of(entry.zone().name());
                return zone.isEmpty() ? texts::not_available : zone;
            },
            100, 70, zone_cell),
        std::make_shared<Header>(
            texts::cpu_column, plain, nullptr, 130, 100,
            [this](const DetailedInfoItem& entry, QWidget* previous) -> QWidget*
            {
                // The cell is made for one name, so it is replaced when the row comes to show
                // another instance.
                const auto name = text_of(entry.name());
                if (auto* cell = qobject_cast<CpuUsageCell*>(previous);
                    cell && cell->instance() == name)
                    return cell;
                return new CpuUsageCell{*this, name};
            }),
        std::make_shared<Header>(texts::memory_column, plain, nullptr, 140, 130,
                                 [](const DetailedInfoItem& entry, QWidget* previous) -> QWidget* {
                                     // The used amount comes from the instance's info and the
                                     // total from the entry itself; the disk column does the same.
                                     return usage_cell(entry.instance_info().memory_usage(),
                                                       entry.memory_total(), previous);
                                 }),
        std::make_shared<Header>(texts::disk_column, plain, nullptr, 130, 100,
                                 [](const DetailedInfoItem& entry, QWidget* previous) -> QWidget* {
                                     return usage_cell(entry.instance_info().disk_usage(),
                                                       entry.disk_total(), previous);
                                 }),
        std::make_shared<Header>(texts::image_column, plain, nullptr, 140, 70, image_cell),
        std::make_shared<Header>(texts::private_ip_column, plain, nullptr, 140, 100,
                                 [](const DetailedInfoItem& entry, QWidget* previous) -> QWidget*
                                 { return addresses_cell(entry, previous, true); }),
        std::make_shared<Header>(texts::public_ip_column, plain, nullptr, 140, 100,
                                 [](const DetailedInfoItem& entry, QWidget* previous) -> QWidget*
                                 { return addresses_cell(entry, previous, false); }),
    };
    return columns;
}

// Returns the shared header objects, not copies of them, in the order of headers(). The order of
// the visibility pairs has no effect.
InstanceTable::Headers InstanceTableState::shown_headers()
{
    InstanceTable::Headers shown;
    const auto& all = headers();
    for (const auto& header : all)
        for (const auto& [name, value] : enabled.get())
            if (name == header->name && value)
                shown.push_back(header);
    return shown;
}

// Filtered afresh on each call, so the result is a snapshot that does not follow later changes.
std::vector<DetailedInfoItem> InstanceTableState::rows()
{
    return filter_rows(container.vm_infos().get(), search.get(), running.get());
}

// The notifier is made by the factory given to histories in the constructor, and the caller shares
// ownership of it.
std::shared_ptr<CpuUsagesNotifier> InstanceTableState::cpu_usages(const QString& name)
{
    return histories.get(name);
}
} // namespace kestrovia::gui
