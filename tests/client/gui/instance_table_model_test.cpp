// The instance table's rules without widgets: the row filter, the select-all box, the selection
// across polls, the totals, and the actions with their allowed states and texts.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/instances/instance_table_model.h>
#include <kestrovia/client/gui/screens/instances/vm_action.h>

#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;

namespace
{
// The usage goes into the nested instance info but the total onto the entry itself, which is why
// the totals test below needs a different accessor for each. Left empty, they stand for an
// instance that reports no memory.
DetailedInfoItem entry(const std::string& name, InstanceStatus::Status status,
                       const std::string& memory_usage = {}, const std::string& memory_total = {})
{
    DetailedInfoItem item;
    item.set_name(name);
    item.mutable_instance_status()->set_status(status);
    item.set_memory_total(memory_total);
    item.mutable_instance_info()->set_memory_usage(memory_usage);
    return item;
}

InstanceNameSet set_of(std::initializer_list<const char*> names)
{
    InstanceNameSet set;
    for (const auto* name : names)
        set.insert(name);
    return set;
}
} // namespace

TEST(InstanceTableModel, TheSearchIsACaseSensitiveSubstringAndTheSwitchKeepsOnlyRunning)
{
    // "Web1" and "web1" differ only in case, "myweb" has the match at its end, and the last
    // entries each have a state that is near to running or unknown but is not RUNNING.
    const std::vector<DetailedInfoItem> entries{
        entry("Web1", InstanceStatus::RUNNING),          entry("db", InstanceStatus::RUNNING),
        entry("myweb", InstanceStatus::STARTING),        entry("web1", InstanceStatus::RUNNING),
        entry("web2", InstanceStatus::DELAYED_SHUTDOWN), entry("web3", InstanceStatus::UNKNOWN),
        entry("web4", InstanceStatus::STOPPED)};

    struct Case
    {
        const char* search;
        bool running_only;
        QStringList rows;
    };
    // The rows keep the order of the entries and are not sorted. With "web" and the switch on,
    // only "web1" is left: "Web1" fails on its capital, "myweb" is starting, and web2 to web4 are
    // not running.
    const Case cases[] = {
        {"", false, {"Web1", "db", "myweb", "web1", "web2", "web3", "web4"}},
        {"web", false, {"myweb", "web1", "web2", "web3", "web4"}},
        {"Web", false, {"Web1"}},
        {"", true, {"Web1", "db", "web1"}},
        {"web", true, {"web1"}},
        {"nothing", false, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_of(filter_rows(entries, c.search, c.running_only)), c.rows)
            << c.search << " " << c.running_only;
}

TEST(InstanceTableModel, TheSelectAllBoxFollowsTheSelectionOverTheShownRows)
{
    const QStringList three{"a", "b", "c"};
    EXPECT_EQ(select_all_state({}, three), SelectAllState::unticked);
    EXPECT_EQ(select_all_state(set_of({"a", "b"}), three), SelectAllState::indeterminate);
    EXPECT_EQ(select_all_state(set_of({"a", "b", "c"}), three), SelectAllState::ticked);
    // Selected instances that are filtered out still count as all of the (no) shown rows.
    EXPECT_EQ(select_all_state(set_of({"x"}), {}), SelectAllState::ticked);
    // An empty selection is unticked even over no rows, where "all shown rows are selected" would
    // also hold. The emptiness of the selection therefore decides first.
    EXPECT_EQ(select_all_state({}, {}), SelectAllState::unticked);
    // "x" is not shown and does not make up for the missing "b" and "c", although the selection is
    // not empty.
    EXPECT_EQ(select_all_state(set_of({"a", "x"}), three), SelectAllState::indeterminate);

    // Indeterminate empties, the next click selects exactly the shown rows.
    auto selection = select_all_clicked(set_of({"a", "b"}), three);
    // A click selects only when nothing is selected; from the partly ticked and from the ticked
    // state alike it empties the selection.
    EXPECT_TRUE(selection.isEmpty());
    selection = select_all_clicked(selection, three);
    EXPECT_EQ(selection, set_of({"a", "b", "c"}));
    EXPECT_TRUE(select_all_clicked(selection, three).isEmpty());
    // Only the rows passed in are selected, so instances hidden by a filter are not picked up by
    // the box.
    EXPECT_EQ(select_all_clicked({}, {"b"}), set_of({"b"}));
}

TEST(InstanceTableModel, TheSelectionKeepsOnlyInstancesThatStillExist)
{
    // "c" exists but was not selected, so it must not come in: names are only ever taken out here.
    EXPECT_EQ(keep_existing(set_of({"a", "gone", "b"}), set_of({"a", "b", "c"})),
              set_of({"a", "b"}));
    EXPECT_TRUE(keep_existing(set_of({"gone"}), {}).isEmpty());
}

TEST(InstanceTableModel, TotalsAddWholeByteCountsAndCountTheRestAsZero)
{
    // Each field has gaps of its own. The usages that count are 1073741824 and 5368709120,
    // together 6442450944; "" and "12.5" add 0. The totals are 2147483648 + 1073741824 =
    // 3221225472, with "x" and "" adding 0. The usage sum is larger than 32 bits can hold.
    const std::vector<DetailedInfoItem> rows{
        entry("a", InstanceStatus::RUNNING, "1073741824", "2147483648"),
        entry("b", InstanceStatus::RUNNING, "", "1073741824"),
        entry("c", InstanceStatus::RUNNING, "12.5", "x"),
        entry("d", InstanceStatus::RUNNING, "5368709120", "")};
    // The accessor picks the field to add up. Its trailing return type keeps it a reference to the
    // entry's string; a plain lambda would return a copy.
    EXPECT_EQ(
        sum_of_bytes(
            rows, [](const auto& e) -> const auto& { return e.instance_info().memory_usage(); }),
        "6442450944");
    EXPECT_EQ(sum_of_bytes(
                  rows, [](const auto& e) -> const auto& { return e.memory_total(); }),
              "3221225472");
    // No rows give the text "0", not an empty one.
    EXPECT_EQ(sum_of_bytes(
                  {}, [](const auto& e) -> const auto& { return e.memory_total(); }),
              "0");
}

TEST(InstanceActions, EachActionHasItsTextsAndAllowedStates)
{
    struct Case
    {
        VmAction action;
        const char* label;
        const char* continuous;
        const char* past;
        InstanceStates allowed;
    };
    // An action with a new allowed state must be changed here too, because the sets are compared
    // whole and not just searched for the listed states. Deleting is allowed in the most states,
    // and recover and purge only in DELETED.
    const Case cases[] = {
        {VmAction::start,
         "Start",
         "Starting",
         "Started",
         {InstanceStatus::STOPPED, InstanceStatus::SUSPENDED}},
        {VmAction::stop, "Stop", "Stopping", "Stopped", {InstanceStatus::RUNNING}},
        {VmAction::suspend, "Suspend", "Suspending", "Suspended", {InstanceStatus::RUNNING}},
        {VmAction::restart, "Restart", "Restarting", "Restarted", {InstanceStatus::RUNNING}},
        {VmAction::delete_,
         "Delete",
         "Deleting",
         "Deleted",
         {InstanceStatus::STOPPED, InstanceStatus::SUSPENDED, InstanceStatus::RUNNING,
          InstanceStatus::UNAVAILABLE}},
        {VmAction::recover, "Recover", "Recovering", "Recovered", {InstanceStatus::DELETED}},
        {VmAction::purge, "Purge", "Purging", "Purged", {InstanceStatus::DELETED}},
        {VmAction::edit, "Edit", "Editing", "Edited", {InstanceStatus::STOPPED}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(label(c.action), c.label);
        EXPECT_EQ(continuous_tense(c.action), c.continuous);
        EXPECT_EQ(past_tense(c.action), c.past);
        EXPECT_EQ(allowed_statuses(c.action), c.allowed) << c.label;
    }
    // No action at all in the passing states or the unknown one.
    for (const auto state :
         {InstanceStatus::UNKNOWN, InstanceStatus::STARTING, InstanceStatus::RESTARTING,
          InstanceStatus::DELAYED_SHUTDOWN, InstanceStatus::SUSPENDING})
        for (const auto& c : cases)
            EXPECT_FALSE(is_allowed(c.action, {state})) << c.label << " " << state;
}

TEST(InstanceActions, AnActionIsAllowedWhenOneOfTheStatesAllowsIt)
{
    // The order has to match the columns of enabled below, since both are read with the same
    // index.
    const VmAction bar[] = {VmAction::start, VmAction::stop, VmAction::suspend, VmAction::delete_};
    struct Case
    {
        InstanceStates states;
        std::vector<bool> enabled; // start, stop, suspend, delete
    };
    // The states are joined by "or": STARTING allows nothing by itself, yet next to RUNNING it
    // does not block stop, suspend or delete. An empty set allows nothing.
    const Case cases[] = {
        {{}, {false, false, false, false}},
        {{InstanceStatus::RUNNING, InstanceStatus::STOPPED}, {true, true, true, true}},
        {{InstanceStatus::UNAVAILABLE}, {false, false, false, true}},
        {{InstanceStatus::UNKNOWN}, {false, false, false, false}},
        {{InstanceStatus::SUSPENDED}, {true, false, false, true}},
        {{InstanceStatus::STARTING, InstanceStatus::RUNNING}, {false, true, true, true}},
    };
    // The inner loop runs to a fixed 4, so every case must list exactly four values.
    for (const auto& c : cases)
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(is_allowed(bar[i], c.states), c.enabled[i]) << label(bar[i]).toStdString();
}

TEST(InstanceActions, OneInstanceIsNamedAndSeveralAreCounted)
{
    // With a single name the texts carry the name; from two names on they carry the number.
    const auto one = operation_texts(VmAction::start, {"web1"});
    EXPECT_EQ(one.loading, "Starting web1");
    EXPECT_EQ(one.success, "Started web1");
    // The failure text is a function because the daemon's message is known only once the call has
    // failed, unlike the loading and success texts.
    EXPECT_EQ(operation_texts(VmAction::stop, {"web1"}).failure("instance is busy"),
              "Failed to stop web1: instance is busy");

    const auto three = operation_texts(VmAction::stop, {"a", "b", "c"});
    EXPECT_EQ(three.loading, "Stopping 3 instances");
    EXPECT_EQ(operation_texts(VmAction::delete_, {"a", "b"}).success, "Deleted 2 instances");
    // A failure of several claims only that not all of them were done.
    EXPECT_EQ(operation_texts(VmAction::suspend, {"a", "b"}).failure("no"),
              "Failed to suspend all of 2 instances: no");
}
