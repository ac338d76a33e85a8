// What the instance table keeps for the life of the application: the search text, the
// running-only switch, the selection, the shown columns and the column set with its widths; and
// the CPU history of each instance whose sparkline is on screen.
#pragma once

#include <kestrovia/client/gui/screens/instances/instance_table_model.h>
#include <kestrovia/client/gui/screens/instances/table.h>
#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace kestrovia::gui
{
class ProviderContainer;

// The CPU history of one instance, fed by that instance's entry while someone holds it.
class CpuUsagesNotifier
{
public:
    CpuUsagesNotifier(ProviderContainer& container, const QString& name);
    CpuUsagesNotifier(const CpuUsagesNotifier&) = delete;
    CpuUsagesNotifier& operator=(const CpuUsagesNotifier&) = delete;

    const QString& name() const noexcept { return instance; }
    // The 50 samples, oldest first; told at every new sample.
    Observable<std::vector<double>>& usages() { return samples; }

private:
    QString instance;
    CpuUsageHistory history;
    Observable<std::vector<double>> samples{{}, Observable<std::vector<double>>::every_value()};
    std::shared_ptr<Observable<DetailedInfoItem>> entry;
    Watch watching;
};

// The shown columns by name, in the order of the column set.
using EnabledHeaders = std::vector<std::pair<QString, bool>>;
using InstanceTable = Table<DetailedInfoItem>;

class InstanceTableState
{
public:
    explicit InstanceTableState(ProviderContainer& container);
    InstanceTableState(const InstanceTableState&) = delete;
    InstanceTableState& operator=(const InstanceTableState&) = delete;

    ProviderContainer& shared() const noexcept { return container; }

    Observable<QString>& search_name() { return search; }
    Observable<bool>& running_only() { return running; }
    Observable<InstanceNameSet>& selected_vms() { return selected; }
    // Adds the name to the selection, or takes it away.
    void toggle(const QString& name, bool select);

    Observable<EnabledHeaders>& enabled_headers() { return enabled; }
    void toggle_header(const QString& name, bool shown);

    // Every column, made on first use and kept: the widths the user gives them last as long.
    const InstanceTable::Headers& headers();
    // The columns that are shown, in order.
    InstanceTable::Headers shown_headers();
    // The rows that pass the search and the running-only switch.
    std::vector<DetailedInfoItem> rows();

    // The CPU history of the instance: one per name while held, made afresh after that.
    std::shared_ptr<CpuUsagesNotifier> cpu_usages(const QString& name);

private:
    ProviderContainer& container;
    Observable<QString> search;
    Observable<bool> running{false};
    Observable<InstanceNameSet> selected;
    Observable<EnabledHeaders> enabled;
    InstanceTable::Headers columns;
    Family<QString, CpuUsagesNotifier> histories;
    Watches watches;
};
} // namespace kestrovia::gui
