/*
 * Finds instances by name and turns the findings into gRPC statuses. find_in_either_map gives a
 * lookup whose variant index tells operative, deleted and missing apart; add_to_selection_report
 * sorts lookups into three lists for apply_selection_policy, while select_single_instance judges
 * one name directly. A policy holds one rule for each of the three cases, a code with an optional
 * message. A lookup contains a map iterator or a reference to the caller's string, so the map
 * entry or the string must outlive it.
 */
#include "instance_selection.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/utils.h>

#include <algorithm>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";

using grpc::StatusCode;

const std::string& name_of(const InstanceEntry& entry)
{
    return entry->first;
}

const std::string& name_of(const MissingName& name)
{
    return name.get();
}

const std::string& name_of(const InstanceLookup& lookup)
{
    // Overload resolution picks the name_of for the alternative held. The explicit return type
    // matters: a deduced one would copy the string, and the returned reference would dangle.
    return std::visit(
        [](const auto& alternative) -> const std::string& { return name_of(alternative); }, lookup);
}

std::string format_rule(std::string_view message_template, const std::string& name)
{
    // The template is known only at run time, so fmt cannot check it while compiling; a malformed
    // one throws fmt::format_error here.
    return fmt::format(fmt::runtime(message_template), name);
}
} // namespace

// The rules stand in the order operative, deleted, missing. OK without a message passes in
// silence.
const SelectionPolicy must_be_operative{
    {StatusCode::OK, std::nullopt},
    {StatusCode::INVALID_ARGUMENT, "instance \"{}\" is deleted"},
    {StatusCode::NOT_FOUND, "instance \"{}\" does not exist"}};

const SelectionPolicy must_exist{{StatusCode::OK, std::nullopt},
                                 {StatusCode::OK, std::nullopt},
                                 {StatusCode::NOT_FOUND, "instance \"{}\" does not exist"}};

// A deleted instance still occupies its name and is refused in the same words as an operative one.
const SelectionPolicy must_be_absent{
    {StatusCode::INVALID_ARGUMENT, "instance \"{}\" already exists"},
    {StatusCode::INVALID_ARGUMENT, "instance \"{}\" already exists"},
    {StatusCode::OK, std::nullopt}};

InstanceLookup find_in_either_map(InstanceMap& operative, InstanceMap& deleted,
                                  const std::string& name)
{
    // Both tables yield the same iterator type, so the index has to be given explicitly to record
    // which one matched. The operative table is asked first and would win if a name were in both.
    if (auto found = operative.find(name); found != operative.end())
        return InstanceLookup{std::in_place_index<operative_lookup>, found};
    if (auto found = deleted.find(name); found != deleted.end())
        return InstanceLookup{std::in_place_index<deleted_lookup>, found};
    // Stores a reference, not a copy: a temporary passed as `name` would leave the lookup
    // dangling.
    return InstanceLookup{std::in_place_index<missing_lookup>, std::cref(name)};
}

void add_to_selection_report(const InstanceLookup& lookup, InstanceSelection& selection)
{
    switch (lookup.index())
    {
    case operative_lookup:
        selection.operative.push_back(std::get<operative_lookup>(lookup));
        break;
    case deleted_lookup:
        selection.deleted.push_back(std::get<deleted_lookup>(lookup));
        break;
    default:
        selection.missing.push_back(std::get<missing_lookup>(lookup));
        break;
    }
}

// The entries are iterators into `table`, so erasing an instance makes its entry unusable.
std::vector<InstanceEntry> collect_entries(InstanceMap& table)
{
    std::vector<InstanceEntry> entries;
    entries.reserve(table.size());
    for (auto entry = table.begin(); entry != table.end(); ++entry)
        entries.push_back(entry);
    return entries;
}

std::vector<std::string> names_of_entries(const std::vector<InstanceEntry>& entries)
{
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries)
        names.push_back(entry->first);
    return names;
}

template <typename Element>
StatusCode collect_or_log_instance_errors(const std::vector<Element>& list, const PolicyRule& rule,
                                          std::string& errors)
{
    // Without this, the NOT_FOUND rule of must_be_operative would fail a request in which nothing
    // is missing.
    if (list.empty())
        return StatusCode::OK;
    if (rule.message_template)
    {
        for (const auto& element : list)
        {
            // A message under an OK rule is only information: it goes to the debug log and not
            // into the status.
            if (rule.code != StatusCode::OK)
                append_formatted_line(errors, "{}",
                                      format_rule(*rule.message_template, name_of(element)));
            else
                logging::log_debug(category, "{}",
                                   format_rule(*rule.message_template, name_of(element)));
        }
    }
    return rule.code;
}

// Two element types serve three lists, since operative and deleted entries have the same type.
template StatusCode collect_or_log_instance_errors(const std::vector<InstanceEntry>&,
                                                   const PolicyRule&, std::string&);
template StatusCode collect_or_log_instance_errors(const std::vector<MissingName>&,
                                                   const PolicyRule&, std::string&);

grpc::Status apply_selection_policy(const InstanceSelection& selection,
                                    const SelectionPolicy& policy)
{
    std::string errors;
    // All three lists are examined before a code is chosen, so one status can report every refused
    // name.
    const auto operative =
        collect_or_log_instance_errors(selection.operative, policy.on_operative, errors);
    const auto deleted =
        collect_or_log_instance_errors(selection.deleted, policy.on_deleted, errors);
    const auto missing =
        collect_or_log_instance_errors(selection.missing, policy.on_missing, errors);

    // A status has room for one code: missing outranks deleted, and deleted outranks operative.
    // Under must_be_operative, one deleted and one missing name give NOT_FOUND with both messages.
    const auto code = missing != StatusCode::OK   ? missing
                      : deleted != StatusCode::OK ? deleted
                                                  : operative;
    return format_error_list(errors, code);
}

grpc::Status check_single_lookup(const InstanceLookup& lookup, const SelectionPolicy& policy)
{
    const auto& rule = lookup.index() == operative_lookup ? policy.on_operative
                       : lookup.index() == deleted_lookup ? policy.on_deleted
                                                          : policy.on_missing;
    if (!rule.message_template)
        return rule.code == StatusCode::OK ? grpc::Status::OK : grpc::Status{rule.code, ""};

    auto message = format_rule(*rule.message_template, name_of(lookup));
    if (rule.code == StatusCode::OK)
    {
        logging::log_debug(category, "{}", message);
        return grpc::Status::OK;
    }
    return grpc::Status{rule.code, std::move(message)};
}

std::pair<InstanceLookup, grpc::Status> select_single_instance(InstanceMap& operative,
                                                               InstanceMap& deleted,
                                                               const std::string& name,
                                                               const SelectionPolicy& policy)
{
    auto lookup = find_in_either_map(operative, deleted, name);
    auto status = check_single_lookup(lookup, policy);
    // The lookup is returned even when the policy refuses it, so the status has to be read first.
    return {std::move(lookup), std::move(status)};
}

grpc::Status apply_to_instances(const std::vector<InstanceEntry>& entries,
                                const InstanceOperation& operation)
{
    for (const auto& entry : entries)
    {
        const auto instance = entry->second;
        // The first failure ends the loop: later instances are not touched, and what was done to
        // earlier ones stays done.
        if (auto status = operation(*instance); !status.ok())
            return status;
    }
    return grpc::Status::OK;
}

bool any_instance_running(const InstanceMap& table)
{
    const auto& utils = Utils::instance();
    // An empty table gives false.
    return std::any_of(table.begin(), table.end(),
                       [&utils](const auto& element)
                       { return utils.is_running_state(element.second->current_state()); });
}
} // namespace kestrovia
