/*
 * Keeps command aliases grouped in named contexts, one of them active, and stores them as a JSON
 * file. The constructor loads the file, and later changes act on the copy in memory at once while
 * record notes them in a list. save_changes, which the destructor also calls, does not write that
 * copy: under a lock it reads the file again, replays the list on the result and writes that, so
 * that changes saved by other runs in the meantime survive. Content that cannot be read is logged,
 * and its text is kept beside the file before the file is replaced.
 */
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/standard_paths.h>

#include <QByteArrayView>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace kestrovia
{
namespace
{
constexpr auto category = "aliases";
constexpr auto default_context_name = "default";

// Gives the written file a fixed order, whatever order the map itself has.
std::vector<std::string> sorted_keys(const auto& map)
{
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [key, value] : map)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// None for a member holding an empty object, which the file may carry and which is dropped.
std::optional<AliasDefinition> read_definition(const json::value& value)
{
    if (value.is_object() && value.get_object().empty())
        return std::nullopt;
    return json::value_to<AliasDefinition>(value);
}

using BadEntryReport = std::function<void(const std::string& alias, const std::exception& e)>;

// Every member that reads as a definition; the others are reported and left out.
AliasContext read_alias_map(const json::object& object, const BadEntryReport& report)
{
    // The report is called inside the catch block, so it may end the whole read by rethrowing, or
    // return and let the loop go on with the next member.
    AliasContext context;
    for (const auto& [name, value] : object)
    {
        try
        {
            if (auto definition = read_definition(value))
                context.emplace(std::string{name}, std::move(*definition));
        }
        catch (const std::exception& e)
        {
            report(std::string{name}, e);
        }
    }
    return context;
}

// An exclusive lock on a file beside the alias file, for the time of one save; none (and a
// warning) when the folder or the lock cannot be had, so that the save itself reports what is
// wrong with the folder.
class SaveLock
{
public:
    // For "aliases.json" the lock is taken on "aliases.json.flock". Because that is a separate
    // file, replacing the alias file does not disturb the lock. The call waits until another
    // holder is done.
    explicit SaveLock(const fs::path& aliases_file)
    {
        std::error_code ignored;
        fs::create_directories(aliases_file.parent_path(), ignored);
        auto path = aliases_file;
        path += ".flock";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd >= 0 && ::flock(fd, LOCK_EX) != 0)
        {
            // A signal that interrupts the wait is no failure, so the lock is tried again.
            if (errno == EINTR)
                continue;
            ::close(fd);
            fd = -1;
        }
        if (fd < 0)
            logging::log_warning(category, "Could not lock '{}': {}", path.string(),
                                 std::strerror(errno));
    }
    ~SaveLock()
    {
        // Closing the descriptor releases the lock; the lock file itself stays.
        if (fd >= 0)
            ::close(fd);
    }
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;

private:
    // -1 means that no lock is held and nothing has to be closed.
    int fd{-1};
};

// Only the first dot separates: "work.a.b" gives "work" and "a.b". A name without a dot gives
// none.
std::optional<std::pair<std::string, std::string>> split_at_first_dot(const std::string& name)
{
    const auto dot = name.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}
} // namespace

// The strict reading of a single alias map: the bare throw passes on the exception that
// read_alias_map is handling, so one bad entry fails the whole conversion.
AliasContext tag_invoke(const json::value_to_tag<AliasContext>&, const json::value& value)
{
    return read_alias_map(value.as_object(),
                          [](const std::string&, const std::exception&) { throw; });
}

void tag_invoke(const json::value_from_tag&, json::value& value, const AliasContext& context)
{
    json::object object;
    for (const auto& name : sorted_keys(context))
        object[name] = json::value_from(context.at(name));
    value = std::move(object);
}

// The tolerant reading of the whole file: bad entries and contexts are logged and skipped, while a
// wrong overall structure throws and is dealt with by the constructor.
AliasDict tag_invoke(const json::value_to_tag<AliasDict>&, const json::value& value,
                     const AliasDict::JSONContext& context)
{
    AliasDict dict{context.term};
    dict.aliases_file = context.aliases_file;

    // A null or an empty object counts as a dictionary without aliases, and not as an error.
    if (value.is_null() || (value.is_object() && value.get_object().empty()))
    {
        dict.active_context = default_context_name;
        dict.aliases.emplace(default_context_name, AliasContext{});
        return dict;
    }

    bool skipped = false;
    const auto report_for = [&](const std::string& context_name)
    {
        // The name is copied into the callback; the flag and the file name are references, so the
        // callback must not outlive this function.
        return [&, context_name](const std::string& alias, const std::exception& e)
        {
            skipped = true;
            logging::log_error(category,
                               "Error parsing file '{}': alias \"{}\" in context "
                               "\"{}\": {}",
                               context.aliases_file.string(), alias, context_name, e.what());
        };
    };

    // Throws when the value is not an object. The same goes for an "active-context" that is not a
    // string and for a missing "contexts".
    const auto& object = value.as_object();
    if (const auto* active = object.if_contains("active-context"))
    {
        dict.active_context = json::value_to<std::string>(*active);
        for (const auto& [name, alias_map] : object.at("contexts").as_object())
        {
            const std::string context_name{name};
            if (!alias_map.is_object())
            {
                skipped = true;
                logging::log_error(category,
                                   "Error parsing file '{}': context \"{}\" is not an "
                                   "object",
                                   context.aliases_file.string(), context_name);
                continue;
            }
            dict.aliases.emplace(context_name,
                                 read_alias_map(alias_map.get_object(), report_for(context_name)));
        }
    }
    else
    {
        // The layout before contexts existed: the whole object is the one alias map. It is
        // written in the current layout at the next change.
        dict.active_context = default_context_name;
        dict.aliases.emplace(default_context_name,
                             read_alias_map(object, report_for(default_context_name)));
    }

    // Only a mark that something was left out, since the file's text is not known here; the
    // constructor puts the text in.
    if (skipped)
        dict.unread_file_text = std::make_shared<const std::string>();
    return dict;
}

void tag_invoke(const json::value_from_tag&, json::value& value, const AliasDict& dict)
{
    json::object contexts;
    for (const auto& name : sorted_keys(dict.aliases))
        contexts[name] = json::value_from(dict.aliases.at(name));
    value = {{"active-context", dict.active_context}, {"contexts", std::move(contexts)}};
}

// Has no file, and without a path save_changes writes nothing.
AliasDict::AliasDict(Terminal* term) : error_stream{&term->cerr()}, terminal{term} {}

// Starts with the active context as the only one, empty, and does not read the file.
AliasDict::AliasDict(Terminal* term, const std::string& active_context,
                     const fs::path& aliases_file)
    : active_context{active_context}, aliases{{active_context, AliasContext{}}},
      aliases_file{aliases_file}, error_stream{&term->cerr()}, terminal{term},
      loaded_active_context{active_context}
{
}

AliasDict::AliasDict(Terminal* term, const fs::path& aliases_file)
    : AliasDict{term, default_context_name, aliases_file}
{
    // When there is nothing to read, the dictionary stays as the delegated constructor made it,
    // with an empty default context.
    const auto text = FileOps::instance().try_read_file(aliases_file);
    if (!text)
        return;

    try
    {
        *this = tag_invoke(json::value_to_tag<AliasDict>{}, json::parse(*text),
                           JSONContext{term, aliases_file});
    }
    catch (const std::exception& e)
    {
        logging::log_error(category, "Error parsing file '{}': {}", aliases_file.string(),
                           e.what());
        *this = AliasDict{term, default_context_name, aliases_file};
        // Set after the assignment above, which would otherwise overwrite the mark.
        unread_file_text = std::make_shared<const std::string>();
    }

    // Kept so that the save that replaces the file can keep what this run could not read.
    if (unread_file_text)
        unread_file_text = std::make_shared<const std::string>(*text);
    // The parsed dictionary does not carry this value. save compares against it to see whether
    // this run chose another active context.
    loaded_active_context = this->active_context;
}

AliasDict::~AliasDict()
{
    save_changes();
}

// True also when there was nothing to save. No exception leaves this function, which matters
// because the destructor calls it.
bool AliasDict::save_changes()
{
    if (!modified || aliases_file.empty())
        return true;

    // Once, whatever comes of it: a failure is reported here and not again at destruction.
    modified = false;
    try
    {
        // The list is cleared only after success. After a failure it stays, and a later recorded
        // change makes the next save replay the old changes too.
        save();
        changes.clear();
        loaded_active_context = active_context;
        return true;
    }
    catch (const std::exception& e)
    {
        *error_stream << fmt::format("Error saving aliases dictionary: {}\n", e.what());
    }
    catch (...)
    {
        *error_stream << "Error saving aliases dictionary: unknown error\n";
    }
    return false;
}

void AliasDict::save()
{
    // Taken before the file is read and held until it is written, since a save by another run
    // between the two would be lost.
    const SaveLock lock{aliases_file};
    // What the file holds now, read afresh, with this copy's changes made on it; that copy
    // never saves itself.
    AliasDict current{terminal, aliases_file};
    // Without a path its destructor writes nothing, even if the steps below mark it as modified.
    current.aliases_file.clear();
    // If this run added "ls" and another has since saved "ps", the file ends up with both.
    for (const auto& change : changes)
        current.apply(change);
    // Only a run that changed its active context sets the file's: one that passed through other
    // contexts on its way (to add or remove their aliases) leaves another run's choice alone.
    if (active_context != loaded_active_context)
        current.apply({Change::Kind::activate, active_context});
    // After the activation, because the context that is active by then is kept even when empty.
    current.remove_empty_contexts();
    const auto text =
        pretty_print(json::value_from(current), {.indent = 4, .trailing_newline = true});
    // The path is given back for this one call, which has to read the old file before the write
    // below replaces it.
    current.aliases_file = aliases_file;
    current.keep_unread_file();
    current.aliases_file.clear();
    FileOps::instance().write_transactionally(
        aliases_file, QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
}

void AliasDict::record(Change change)
{
    modified = true;
    changes.push_back(std::move(change));
}

// Replays one change on the freshly read dictionary. It tolerates a file that has moved on: what
// is already gone is ignored, and missing contexts are created where needed. Nothing is recorded
// again.
void AliasDict::apply(const Change& change)
{
    switch (change.kind)
    {
    case Change::Kind::add_alias:
        // emplace does not overwrite: if the file has gained an alias of that name in the
        // meantime, its definition stays.
        aliases[change.context].emplace(change.alias, change.definition);
        break;
    case Change::Kind::remove_alias:
        if (const auto context = aliases.find(change.context); context != aliases.end())
            context->second.erase(change.alias);
        break;
    case Change::Kind::remove_context:
        aliases.erase(change.context);
        // The same fallback as in the public remove_context, so that the active context exists
        // afterwards.
        if (change.context == active_context)
        {
            active_context = default_context_name;
            aliases.try_emplace(active_context);
        }
        break;
    case Change::Kind::activate:
        active_context = change.context;
        aliases.try_emplace(active_context);
        break;
    }
}

void AliasDict::keep_unread_file() const
{
    // Null means that the file was read in full and nothing needs keeping.
    if (!unread_file_text)
        return;
    // Only while the file still holds what this run could not read: another copy of the
    // dictionary may have replaced it already.
    const auto current = FileOps::instance().try_read_file(aliases_file);
    if (!current || *current != *unread_file_text)
        return;

    auto kept = aliases_file;
    kept += ".corrupt";
    FileOps::instance().write_transactionally(
        kept, QByteArrayView{current->data(), static_cast<qsizetype>(current->size())});
    logging::log_warning(category, "The previous content of '{}' is kept in '{}'",
                         aliases_file.string(), kept.string());
}

// Throws when the active context is missing, which can happen after loading a file that names a
// context it does not hold.
const AliasContext& AliasDict::get_context() const
{
    const auto found = aliases.find(active_context);
    if (found == aliases.end())
        throw std::runtime_error{
            fmt::format("active context \"{}\" does not exist in dictionary", active_context)};
    return found->second;
}

std::optional<AliasDefinition>
AliasDict::get_alias_from_current_context(const std::string& alias) const
{
    const auto context = aliases.find(active_context);
    if (context == aliases.end())
        return std::nullopt;
    const auto found = context->second.find(alias);
    if (found == context->second.end())
        return std::nullopt;
    return found->second;
}

// Gives a definition only if exactly one context has the alias. Two hits give none, even with
// equal definitions, because the name alone does not say which is meant.
std::optional<AliasDefinition>
AliasDict::get_alias_from_all_contexts(const std::string& alias) const
{
    std::optional<AliasDefinition> result;
    for (const auto& [name, context] : aliases)
    {
        const auto found = context.find(alias);
        if (found == context.end())
            continue;
        if (result)
            return std::nullopt;
        result = found->second;
    }
    return result;
}

// False for an alias in several contexts and also for one that does not exist; find_alias tells
// the two apart.
bool AliasDict::is_alias_unique(const std::string& alias) const
{
    return get_alias_from_all_contexts(alias).has_value();
}

bool AliasDict::find_alias(const std::string& alias) const
{
    return std::any_of(aliases.begin(), aliases.end(),
                       [&](const auto& entry) { return entry.second.contains(alias); });
}

// Tries three readings in order: the name in the active context, the name in exactly one context
// of all, and last "context.alias". A name that itself contains a dot is thus found as it stands
// before it is split.
std::optional<AliasDefinition> AliasDict::get_alias(const std::string& alias) const
{
    if (auto found = get_alias_from_current_context(alias))
        return found;
    if (auto found = get_alias_from_all_contexts(alias))
        return found;

    const auto parts = split_at_first_dot(alias);
    if (!parts)
        return std::nullopt;
    const auto context = aliases.find(parts->first);
    if (context == aliases.end())
        return std::nullopt;
    const auto found = context->second.find(parts->second);
    if (found == context->second.end())
        return std::nullopt;
    return found->second;
}

// Stricter than get_alias: an alias held only by another context is not found by its bare name.
// With "default" active and "ls" only in "work", "ls" gives none and "work.ls" gives the pair of
// "work" and "ls".
std::optional<std::pair<std::string, std::string>>
AliasDict::get_context_and_alias(const std::string& alias) const
{
    // A file may name an active context it does not hold: then only the dotted form can match.
    if (const auto active = aliases.find(active_context);
        active != aliases.end() && active->second.contains(alias))
        return std::pair{active_context, alias};

    const auto parts = split_at_first_dot(alias);
    if (!parts)
        return std::nullopt;
    const auto context = aliases.find(parts->first);
    if (context == aliases.end() || !context->second.contains(parts->second))
        return std::nullopt;
    return parts;
}

// Two contexts count as not empty even when neither has an alias.
bool AliasDict::empty() const
{
    return aliases.empty() || (aliases.size() == 1 && aliases.begin()->second.empty());
}

// Creates the context if it is missing, without marking the dictionary as modified.
AliasContext& AliasDict::context_named(const std::string& name)
{
    return aliases[name];
}

bool AliasDict::add_alias(const std::string& alias, const AliasDefinition& definition)
{
    // An existing alias is left as it is, and false tells the caller that nothing was added or
    // recorded.
    if (!context_named(active_context).emplace(alias, definition).second)
        return false;
    record({Change::Kind::add_alias, active_context, alias, definition});
    return true;
}

bool AliasDict::remove_alias(const std::string& alias)
{
    if (context_named(active_context).erase(alias) == 0)
        return false;
    record({Change::Kind::remove_alias, active_context, alias});
    return true;
}

bool AliasDict::remove_context(const std::string& context)
{
    if (aliases.erase(context) == 0)
        return false;
    record({Change::Kind::remove_context, context});
    // Removing the active context falls back to the default one, which is created anew if it was
    // the one removed.
    if (context == active_context)
        set_active_context(default_context_name);
    return true;
}

// Makes no entry in the list of changes; save finds a switch by comparing with
// loaded_active_context. Going from A to B and back to A therefore leaves the file's choice alone.
void AliasDict::set_active_context(const std::string& context)
{
    if (context != active_context)
        modified = true;
    active_context = context;
    if (aliases.try_emplace(context).second)
        modified = true;
}

// Returns the context and alias names of what was removed. A context named like the instance goes
// as a whole first, and its aliases are not in the result.
std::vector<std::pair<std::string, std::string>>
AliasDict::remove_aliases_for_instance(const std::string& instance)
{
    remove_context(instance);

    std::vector<std::pair<std::string, std::string>> removed;
    // Collected first and erased afterwards, because erasing from a context while looping over it
    // would invalidate the loop's iterator.
    for (const auto& [context_name, context] : aliases)
        for (const auto& [alias_name, definition] : context)
            if (definition.instance == instance)
                removed.emplace_back(context_name, alias_name);

    for (const auto& [context_name, alias_name] : removed)
    {
        aliases[context_name].erase(alias_name);
        record({Change::Kind::remove_alias, context_name, alias_name});
    }
    return removed;
}

void AliasDict::remove_empty_contexts()
{
    std::erase_if(aliases,
                  [this](const auto& entry)
                  {
                      // The active context stays even when empty, so that the written file does
                      // not name a context it lacks.
                      const bool remove = entry.first != active_context && entry.second.empty();
                      modified = modified || remove;
                      return remove;
                  });
}

fs::path default_aliases_path()
{
    // The result is "kestrovia/kestrovia_aliases.json" below the user's configuration folder, as
    // an absolute path.
    const auto config =
        StandardPaths::instance().writable_location(QStandardPaths::GenericConfigLocation);
    return fs::absolute(fs::path{config.toStdString()} / "kestrovia" /
                        fmt::format("{}_aliases.json", "kestrovia"));
}
} // namespace kestrovia
