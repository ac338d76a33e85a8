// How the request handlers turn the instance names of a request into entries of the daemon's
// instance tables, report the names they cannot use, and apply one operation to each selected
// instance. A selection points into the tables and into the request: it is used within the
// handler that made it, on the daemon's event loop, before the tables change.
#pragma once

#include <kestrovia/daemon/instance_map.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/virtual_machine.h>

#include <fmt/format.h>
#include <google/protobuf/repeated_field.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovia
{
using MissingName = std::reference_wrapper<const std::string>;

// Code relies on the order of the alternatives: operative, deleted, missing.
using InstanceLookup = std::variant<InstanceEntry, InstanceEntry, MissingName>;
inline constexpr std::size_t operative_lookup = 0;
inline constexpr std::size_t deleted_lookup = 1;
inline constexpr std::size_t missing_lookup = 2;

struct InstanceSelection
{
    std::vector<InstanceEntry> operative;
    std::vector<InstanceEntry> deleted;
    std::vector<MissingName> missing;
};

// What an empty list of names selects.
enum class SelectionDefault
{
    none = 0,
    operative = 1,
    deleted = 2,
    all = 3,
};

struct PolicyRule
{
    grpc::StatusCode code;
    // One "{}" that receives the instance name.
    std::optional<std::string_view> message_template;
};

struct SelectionPolicy
{
    PolicyRule on_operative;
    PolicyRule on_deleted;
    PolicyRule on_missing;
};

extern const SelectionPolicy must_be_operative;
extern const SelectionPolicy must_exist;
extern const SelectionPolicy must_be_absent;

// The name of one requested item.
inline const std::string& requested_instance_name(const std::string& name)
{
    return name;
}
inline const std::string& requested_instance_name(const InstanceSnapshotPair& pair)
{
    return pair.instance_name();
}

InstanceLookup find_in_either_map(InstanceMap& operative, InstanceMap& deleted,
                                  const std::string& name);
void add_to_selection_report(const InstanceLookup& lookup, InstanceSelection& selection);
// Every element of the table, in the table's order.
std::vector<InstanceEntry> collect_entries(InstanceMap& table);
std::vector<std::string> names_of_entries(const std::vector<InstanceEntry>& entries);

// The names in request order, each taken once at its first place; with no names, what `fallback`
// says (nothing, every operative, every deleted instance, or both).
template <typename Names>
InstanceSelection gather_selection(InstanceMap& operative, InstanceMap& deleted, const Names& names,
                                   SelectionDefault fallback)
{
    InstanceSelection selection;
    if (!names.empty() || fallback == SelectionDefault::none)
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& item : names)
        {
            const auto& name = requested_instance_name(item);
            if (seen.insert(name).second)
                add_to_selection_report(find_in_either_map(operative, deleted, name), selection);
        }
        return selection;
    }
    if (fallback == SelectionDefault::operative || fallback == SelectionDefault::all)
        selection.operative = collect_entries(operative);
    if (fallback == SelectionDefault::deleted || fallback == SelectionDefault::all)
        selection.deleted = collect_entries(deleted);
    return selection;
}

// Applies one rule to one list: OK for an empty list, else the rule's code, with one line per
// instance in `errors` (when the code is not OK) or in the debug log (when it is).
template <typename Element>
grpc::StatusCode collect_or_log_instance_errors(const std::vector<Element>& list,
                                                const PolicyRule& rule, std::string& errors);

// The status of a selection: the missing code wins over the deleted one, the deleted over the
// operative one; the lines of all three, in that order, under the error-list header.
grpc::Status apply_selection_policy(const InstanceSelection& selection,
                                    const SelectionPolicy& policy);

template <typename Names>
std::pair<InstanceSelection, grpc::Status>
select_named_instances(InstanceMap& operative, InstanceMap& deleted, const Names& names,
                       SelectionDefault fallback, const SelectionPolicy& policy)
{
    auto selection = gather_selection(operative, deleted, names, fallback);
    auto status = apply_selection_policy(selection, policy);
    return {std::move(selection), std::move(status)};
}

// The status of one lookup: the rule's message alone, without the error-list header.
grpc::Status check_single_lookup(const InstanceLookup& lookup, const SelectionPolicy& policy);

std::pair<InstanceLookup, grpc::Status> select_single_instance(InstanceMap& operative,
                                                               InstanceMap& deleted,
                                                               const std::string& name,
                                                               const SelectionPolicy& policy);

using InstanceOperation = std::function<grpc::Status(VirtualMachine&)>;

// The operation on each entry in order, stopping at the first status that is not OK. Each
// instance is held for the call, so it outlives the call even if the tables change meanwhile.
grpc::Status apply_to_instances(const std::vector<InstanceEntry>& entries,
                                const InstanceOperation& operation);

// Whether any instance of the table is running or in a delayed shutdown.
bool any_instance_running(const InstanceMap& table);
} // namespace kestrovia
