/*
 * Checks how requested names are sorted into operative, deleted and missing instances, and how a
 * policy turns the result into one gRPC status. The fixture holds two operative instances, "a" and
 * "b", and one deleted, "d"; a name outside these is missing. Named selections may fall back to a
 * default set and gather their errors under a common header, while single lookups return the bare
 * message. The last tests cover running a callback over selected entries and deciding which states
 * count as running.
 */
#include "instance_selection.h"
#include "mocks/mock_virtual_machine.h"
#include "support/capturing_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv = kestrovia;
using namespace testing;
using grpc::StatusCode;

namespace
{
struct InstanceSelectionTest : Test
{
    kv::InstanceMap operative{{"a", std::make_shared<NiceMock<kv::test::MockVirtualMachine>>("a")},
                              {"b", std::make_shared<NiceMock<kv::test::MockVirtualMachine>>("b")}};
    kv::InstanceMap deleted{{"d", std::make_shared<NiceMock<kv::test::MockVirtualMachine>>("d")}};
    kv::test::ScopedCapturingLogger logger;

    // Sorted so that the comparison does not depend on the order in which the instances are
    // walked. The expected lists in the cases must therefore be in sorted order too.
    static std::vector<std::string> names(const std::vector<kv::InstanceEntry>& entries)
    {
        auto result = kv::names_of_entries(entries);
        std::sort(result.begin(), result.end());
        return result;
    }
    // Not sorted, unlike the overload above, so the expected list also fixes the order in which
    // missing names are reported.
    static std::vector<std::string> names(const std::vector<kv::MissingName>& missing)
    {
        return {missing.begin(), missing.end()};
    }
};

// Opens the message of a failed named selection. The lines after it are joined with line breaks,
// with none after the last.
const std::string header = "The following errors occurred:\n";

TEST_F(InstanceSelectionTest, namedSelectionsFollowTheirPolicies)
{
    // nullopt leaves a rule without a message template: a name that falls under it still sets the
    // status code but adds no line. For "a" and "x" the result is ABORTED with the header alone.
    const kv::SelectionPolicy start_policy{{StatusCode::OK, std::nullopt},
                                           {StatusCode::ABORTED, std::nullopt},
                                           {StatusCode::ABORTED, std::nullopt}};
    struct Case
    {
        const char* what;
        std::vector<std::string> requested;
        kv::SelectionDefault fallback;
        // Held by reference, so each policy has to outlive the table of cases; start_policy is
        // declared before it for that reason.
        const kv::SelectionPolicy& policy;
        // What each of the three lists should hold after the call, whether or not the status is
        // OK.
        std::vector<std::string> operative, deleted, missing;
        StatusCode code;
        std::string message;
    };
    // For "d", "x" and "y" under must_be_operative, "d" alone would give INVALID_ARGUMENT, but the
    // two missing names turn the code into NOT_FOUND, while the line for "d" still comes first. A
    // failure does not empty the selection: "a" and "d" give INVALID_ARGUMENT with "a" still
    // listed as operative, so a caller has to look at the status before it acts on the lists.
    const std::vector<Case> cases{
        {"no names stops every operative instance",
         {},
         kv::SelectionDefault::operative,
         kv::must_be_operative,
         {"a", "b"},
         {},
         {},
         StatusCode::OK,
         ""},
        {"a name given twice is taken once",
         {"a", "a"},
         kv::SelectionDefault::operative,
         kv::must_be_operative,
         {"a"},
         {},
         {},
         StatusCode::OK,
         ""},
        {"no names for info selects both tables",
         {},
         kv::SelectionDefault::all,
         kv::must_exist,
         {"a", "b"},
         {"d"},
         {},
         StatusCode::OK,
         ""},
        {"no names without a default selects nothing",
         {},
         kv::SelectionDefault::none,
         kv::must_be_operative,
         {},
         {},
         {},
         StatusCode::OK,
         ""},
        {"no names for recover selects the deleted",
         {},
         kv::SelectionDefault::deleted,
         kv::must_exist,
         {},
         {"d"},
         {},
         StatusCode::OK,
         ""},
        {"an unknown name",
         {"x"},
         kv::SelectionDefault::all,
         kv::must_exist,
         {},
         {},
         {"x"},
         StatusCode::NOT_FOUND,
         header + "instance \"x\" does not exist"},
        {"missing wins over deleted, deleted line first",
         {"d", "x", "y"},
         kv::SelectionDefault::operative,
         kv::must_be_operative,
         {},
         {"d"},
         {"x", "y"},
         StatusCode::NOT_FOUND,
         header + "instance \"d\" is deleted\ninstance \"x\" does not exist\n"
                  "instance \"y\" does not exist"},
        {"a deleted name alone",
         {"a", "d"},
         kv::SelectionDefault::operative,
         kv::must_be_operative,
         {"a"},
         {"d"},
         {},
         StatusCode::INVALID_ARGUMENT,
         header + "instance \"d\" is deleted"},
        {"start reports codes without lines",
         {"a", "x"},
         kv::SelectionDefault::operative,
         start_policy,
         {"a"},
         {},
         {"x"},
         StatusCode::ABORTED,
         header},
        {"names compare exactly",
         {"A", "a "},
         kv::SelectionDefault::operative,
         kv::must_exist,
         {},
         {},
         {"A", "a "},
         StatusCode::NOT_FOUND,
         header + "instance \"A\" does not exist\ninstance \"a \" does not exist"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Requests carry their names in a protobuf repeated field, so the plain vector of the case
        // is copied into one.
        google::protobuf::RepeatedPtrField<std::string> requested{c.requested.begin(),
                                                                  c.requested.end()};
        auto [selection, status] =
            kv::select_named_instances(operative, deleted, requested, c.fallback, c.policy);

        EXPECT_EQ(names(selection.operative), c.operative);
        EXPECT_EQ(names(selection.deleted), c.deleted);
        EXPECT_EQ(names(selection.missing), c.missing);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
    }
}

// Both pairs name "d", one with a snapshot and one without, and the result holds "d" once:
// duplicates are merged by instance name and the snapshot name plays no part. must_exist accepts a
// deleted instance, so the status is OK.
TEST_F(InstanceSelectionTest, pairsSelectByTheirInstanceName)
{
    google::protobuf::RepeatedPtrField<kv::InstanceSnapshotPair> pairs;
    pairs.Add()->set_instance_name("d");
    auto* snapshot = pairs.Add();
    snapshot->set_instance_name("d");
    snapshot->set_snapshot_name("s1");

    auto [selection, status] = kv::select_named_instances(
        operative, deleted, pairs, kv::SelectionDefault::all, kv::must_exist);
    EXPECT_TRUE(status.ok());
    EXPECT_THAT(names(selection.deleted), ElementsAre("d"));
}

TEST_F(InstanceSelectionTest, anOkRuleWithAMessageOnlyLogsIt)
{
    // A copy, so that changing its rule leaves the shared must_exist as it is for the other tests.
    auto recover_policy = kv::must_exist;
    // Only the message is set and the rule's code stays OK. The braces are filled with the
    // instance name, which gives the text looked for in the log below.
    recover_policy.on_operative.message_template = "instance \"{}\" does not need to be recovered";
    google::protobuf::RepeatedPtrField<std::string> requested;
    requested.Add("a");

    auto [selection, status] = kv::select_named_instances(
        operative, deleted, requested, kv::SelectionDefault::deleted, recover_policy);

    EXPECT_TRUE(status.ok());
    // An OK status carries neither the header nor the logged line, so the client sees nothing of
    // it.
    EXPECT_EQ(status.error_message(), "");
    EXPECT_TRUE(logger->contains(kv::logging::Level::debug, "daemon",
                                 "instance \"a\" does not need to be recovered"));
}

TEST_F(InstanceSelectionTest, singleLookupsGiveTheRuleMessageAlone)
{
    struct Case
    {
        std::string name;
        const kv::SelectionPolicy& policy;
        // The expected index of the alternative that the lookup holds. It tells which table the
        // name was found in, even when the status is an error.
        std::size_t alternative;
        StatusCode code;
        std::string message;
    };
    // The same name gives different results under different policies: "d" is refused as deleted by
    // must_be_operative and as already existing by must_be_absent, so a deleted instance still
    // occupies its name.
    const std::vector<Case> cases{
        {"d", kv::must_be_operative, kv::deleted_lookup, StatusCode::INVALID_ARGUMENT,
         "instance \"d\" is deleted"},
        {"x", kv::must_be_operative, kv::missing_lookup, StatusCode::NOT_FOUND,
         "instance \"x\" does not exist"},
        {"a", kv::must_be_operative, kv::operative_lookup, StatusCode::OK, ""},
        {"d", kv::must_be_absent, kv::deleted_lookup, StatusCode::INVALID_ARGUMENT,
         "instance \"d\" already exists"},
        {"a", kv::must_be_absent, kv::operative_lookup, StatusCode::INVALID_ARGUMENT,
         "instance \"a\" already exists"},
        {"", kv::must_be_absent, kv::missing_lookup, StatusCode::OK, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto [lookup, status] = kv::select_single_instance(operative, deleted, c.name, c.policy);
        EXPECT_EQ(lookup.index(), c.alternative);
        EXPECT_EQ(status.error_code(), c.code);
        // There is no header here, unlike in the messages of select_named_instances.
        EXPECT_EQ(status.error_message(), c.message);
    }
}

// The callback fails on its first call, so "b" must never be visited, and the status comes back
// with the callback's own code and text.
TEST_F(InstanceSelectionTest, applyToInstancesStopsAtTheFirstFailure)
{
    std::vector<std::string> visited;
    // Both names are in the map. For an absent one find would return the end iterator, which
    // stands for no instance.
    const auto entries = std::vector<kv::InstanceEntry>{operative.find("a"), operative.find("b")};
    const auto status =
        kv::apply_to_instances(entries,
                               [&](kv::VirtualMachine& vm)
                               {
                                   visited.push_back(vm.vm_name());
                                   return grpc::Status{StatusCode::FAILED_PRECONDITION, "refused"};
                               });

    EXPECT_THAT(visited, ElementsAre("a"));
    EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "refused");
}

// An instance waiting for a delayed shutdown still runs, while one that is only starting does not
// count yet.
TEST_F(InstanceSelectionTest, anInstanceRunsInTheRunningAndDelayedShutdownStates)
{
    using State = kv::VirtualMachine::State;
    for (const auto& [state, running] :
         std::vector<std::pair<State, bool>>{{State::off, false},
                                             {State::running, true},
                                             {State::delayed_shutdown, true},
                                             {State::suspended, false},
                                             {State::starting, false}})
    {
        // A new mock for each state, so that no default action set for an earlier state is left on
        // it.
        auto vm = std::make_shared<NiceMock<kv::test::MockVirtualMachine>>("v");
        ON_CALL(*vm, current_state).WillByDefault(Return(state));
        EXPECT_EQ(kv::any_instance_running({{"v", vm}}), running) << static_cast<int>(state);
    }
    // With no instances there is nothing that could run, so the answer is false.
    EXPECT_FALSE(kv::any_instance_running({}));
}
} // namespace
