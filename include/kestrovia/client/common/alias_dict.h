// The user's aliases, grouped in named contexts of which one is active, as kept in the alias
// file. A dictionary is loaded once per client process and copied to whoever deals with aliases;
// a copy that was changed writes its changes back to the file when it is destroyed. Other runs
// of the client change the file meanwhile (a script that defines aliases at once, a purge beside
// a launch): the changes are made again, under a lock beside the file, on what the file holds at
// that moment, so that no run's change overwrites another's.
//
// A file that cannot be read completely (broken JSON, or single entries that make no sense) is
// never lost: the entries that can be read are used, the file stays as it is until this
// dictionary changes, and the save that replaces it first keeps it beside itself as
// "<file>.corrupt".
#pragma once

#include <kestrovia/utils/alias_definition.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrovia
{
class Terminal;

using AliasContext = std::unordered_map<std::string, AliasDefinition>;

class AliasDict
{
public:
    using DictType = std::unordered_map<std::string, AliasContext>;
    using size_type = DictType::size_type;
    using const_iterator = DictType::const_iterator;

    // What the reader needs besides the document.
    struct JSONContext
    {
        Terminal* term;
        std::filesystem::path aliases_file;
    };

    // No context, no active name, no file: the reader's starting point.
    explicit AliasDict(Terminal* term);
    // Loads the file; a missing file gives the single empty active context "default".
    AliasDict(Terminal* term, const std::filesystem::path& aliases_file);
    // One empty context, active.
    AliasDict(Terminal* term, const std::string& active_context,
              const std::filesystem::path& aliases_file);
    // A changed dictionary with a file saves itself; a failure is reported on the error stream.
    ~AliasDict();
    // Saves the changes now, as the destructor would, for a command whose result is the change:
    // false, with the failure on the error stream, when they could not be saved. Either way they
    // are not saved again at destruction.
    bool save_changes();
    // Copies carry everything, the changed flag and the file included. (There are no moves: a
    // moved-from dictionary would still be a changed one.)
    AliasDict(const AliasDict&) = default;
    AliasDict& operator=(const AliasDict&) = default;

    std::string active_context_name() const { return active_context; }
    // The alias file; empty for a dictionary without one.
    const std::filesystem::path& file() const { return aliases_file; }
    // Throws std::runtime_error "active context \"<name>\" does not exist in dictionary".
    const AliasContext& get_context() const;
    std::optional<AliasDefinition> get_alias_from_current_context(const std::string& alias) const;
    // The definition when exactly one context holds the name.
    std::optional<AliasDefinition> get_alias_from_all_contexts(const std::string& alias) const;
    bool is_alias_unique(const std::string& alias) const;
    bool find_alias(const std::string& alias) const;
    // What a typed name stands for: the active context's alias, else the one alias of that name
    // in all contexts, else "<context>.<alias>" split at the first ".".
    std::optional<AliasDefinition> get_alias(const std::string& alias) const;
    // The (context, alias) that a name given to unalias designates: the active context's alias,
    // else "<context>.<alias>".
    std::optional<std::pair<std::string, std::string>>
    get_context_and_alias(const std::string& alias) const;
    // No alias: no context at all, or a single context that holds none.
    bool empty() const;
    size_type size() const { return aliases.size(); }
    const_iterator begin() const { return aliases.cbegin(); }
    const_iterator end() const { return aliases.cend(); }
    const_iterator cbegin() const { return aliases.cbegin(); }
    const_iterator cend() const { return aliases.cend(); }

    // False, keeping the old definition, when the active context already has the name.
    bool add_alias(const std::string& alias, const AliasDefinition& definition);
    bool remove_alias(const std::string& alias);
    // Removing the active context makes "default" active.
    bool remove_context(const std::string& context);
    void set_active_context(const std::string& context);
    // Removes the context named after the instance and every alias that runs in it; returns
    // the removed (context, alias) pairs. The active context stays what it was (or "default").
    std::vector<std::pair<std::string, std::string>>
    remove_aliases_for_instance(const std::string& instance);
    // Every context but the active one that holds no alias.
    void remove_empty_contexts();

    friend AliasDict tag_invoke(const boost::json::value_to_tag<AliasDict>&,
                                const boost::json::value& json, const JSONContext& context);
    friend void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                           const AliasDict& dict);

private:
    // One change made to this copy, made again on the file's current content when it is saved.
    struct Change
    {
        enum class Kind
        {
            add_alias,
            remove_alias,
            remove_context,
            activate
        };
        Kind kind;
        std::string context;
        std::string alias{};
        AliasDefinition definition{};
    };

    void record(Change change);
    void apply(const Change& change);
    void save();
    void keep_unread_file() const;
    AliasContext& context_named(const std::string& name);

    std::string active_context;
    DictType aliases;
    bool modified{false};
    std::filesystem::path aliases_file;
    std::ostream* error_stream;
    Terminal* terminal;
    std::vector<Change> changes;
    // The active context as the file named it when this dictionary was read.
    std::string loaded_active_context;
    // The text of a file that could not be read completely, kept until it is replaced.
    std::shared_ptr<const std::string> unread_file_text;
};

// The alias file in the user's configuration folder: ".../kestrovia/kestrovia_aliases.json",
// absolute.
std::filesystem::path default_aliases_path();

// An alias map reads every member but those holding an empty object; it writes its members in
// ascending order of their names.
AliasContext tag_invoke(const boost::json::value_to_tag<AliasContext>&,
                        const boost::json::value& json);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const AliasContext& context);
} // namespace kestrovia
