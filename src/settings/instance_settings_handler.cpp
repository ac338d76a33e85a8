/*
 * Reads and changes the cpus, memory, disk and bridged settings of instances under keys such as
 * "local.foo.cpus". Reading takes the figures from the instance's specs and asks a callback about
 * bridging. Changing goes in a fixed order: the key and the instance's state are checked, then the
 * value, then the virtual machine is changed, then the specs, and last the persister is called.
 * Undo and keep actions prepared along the way settle what happens once the persister has failed
 * or succeeded.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/host_limits.h>
#include <kestrovia/settings/instance_settings_handler.h>
#include <kestrovia/settings/specs/bool_setting_spec.h>
#include <kestrovia/utils/disk_size.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/memory_size.h>

#include <QRegularExpression>
#include <QStringList>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <functional>

namespace kestrovia
{
namespace
{
constexpr auto category = "instance settings";
constexpr auto get_operation = "Cannot obtain instance settings";
constexpr auto set_operation = "Cannot update instance settings";
// Both minimums are text because error messages quote them; they are turned into numbers where a
// value is compared with them.
constexpr auto min_cpus = "1";
constexpr auto min_memory = "512M";

// The key pattern and keys() are both built from this list. A name added here needs its own branch
// in get and set as well: get would treat it as the disk size, and set as the bridged flag.
const QStringList& properties()
{
    static const QStringList names{QStringLiteral("cpus"), QStringLiteral("memory"),
                                   QStringLiteral("disk"), QStringLiteral("bridged")};
    return names;
}

struct ParsedKey
{
    std::string instance;
    QString property;
};

// The instance name is everything between "local." and the last "." before the property, so it
// may hold dots itself.
ParsedKey parse(const QString& key)
{
    // Greedy matching gives the instance as much as it can: "local.a.cpus.memory" yields instance
    // "a.cpus" and property "memory". The property names go into the pattern unescaped, so they
    // must hold no characters special to regular expressions.
    static const QRegularExpression pattern{QRegularExpression::anchoredPattern(
        QStringLiteral("%1\\.%2\\.%3")
            .arg(QStringLiteral("local"), QStringLiteral("(?<instance>.+)"),
                 QStringLiteral("(?<property>%1)").arg(properties().join('|'))))};
    const auto match = pattern.match(key);
    if (!match.hasMatch())
        throw UnrecognizedSettingException{key.toStdString()};
    return {match.captured(QStringLiteral("instance")).toStdString(),
            match.captured(QStringLiteral("property"))};
}

int parse_cpus(const QString& key, const QString& value)
{
    const auto text = value.toStdString();
    std::int32_t count = 0;
    // Comparing end with the end of the text refuses leftovers: "4x" parses as 4 but stops before
    // the x. "+4" and " 4" fail at the first character, a number too large for 32 bits sets error,
    // and "0" or "-2" parse but fall below the minimum.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count, 10);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        count < std::stoi(min_cpus))
        throw InvalidSettingException{
            key.toStdString(), text,
            fmt::format("Need a positive integer (in decimal format) of minimum {}", min_cpus)};
    return count;
}

MemorySize parse_size(const QString& key, const QString& value)
{
    try
    {
        MemorySize size{value.toStdString()};
        if (size.in_bytes() == 0)
            throw InvalidSettingException{key.toStdString(), value.toStdString(),
                                          "Need a positive size."};
        return size;
    }
    catch (const InvalidMemorySizeException& e)
    {
        // Text that MemorySize cannot parse is reported with the same exception type as other bad
        // values, with the parser's reason kept.
        throw InvalidSettingException{key.toStdString(), value.toStdString(), e.what()};
    }
}

} // namespace

// Gives text such as "Cannot update instance settings; instance: foo; reason: No such instance".
InstanceSettingsException::InstanceSettingsException(const std::string& operation,
                                                     const std::string& instance,
                                                     const std::string& reason)
    : SettingsException{fmt::format("{}; instance: {}; reason: {}", operation, instance, reason)}
{
}

// The three callbacks are later called without a test for emptiness, so each must hold a function.
// The specs come in as a non-const reference because set writes new values into them.
InstanceSettingsHandler::InstanceSettingsHandler(
    std::unordered_map<std::string, VMSpecs>& instance_specs,
    const InstanceTable& operative_instances, const InstanceTable& deleted_instances,
    const std::unordered_set<std::string>& preparing_instances,
    std::function<void()> instance_persister, std::function<bool(const std::string&)> is_bridged,
    std::function<void(const std::string&)> add_bridged_interface)
    : instance_specs{instance_specs}, operative_instances{operative_instances},
      deleted_instances{deleted_instances}, preparing_instances{preparing_instances},
      instance_persister{std::move(instance_persister)}, is_bridged{std::move(is_bridged)},
      add_bridged_interface{std::move(add_bridged_interface)}
{
}

// Two instances give eight keys. Names come from the specs, not from the operative table, so a key
// listed here can still be refused by set.
std::set<QString> InstanceSettingsHandler::keys() const
{
    std::set<QString> result;
    for (const auto& [name, specs] : instance_specs)
        for (const auto& property : properties())
            result.insert(
                QStringLiteral("%1.%2.%3")
                    .arg(QStringLiteral("local"), QString::fromStdString(name), property));
    return result;
}

// Although const, this hands out a modifiable reference into the map, and set changes the record
// through it. The operation only words the error.
VMSpecs& InstanceSettingsHandler::find_specs(const std::string& instance,
                                             const std::string& operation) const
{
    const auto found = instance_specs.find(instance);
    if (found == instance_specs.end())
        throw InstanceSettingsException{operation, instance, "No such instance"};
    return found->second;
}

// The deleted table is consulted just to word the error, once the instance was not found among the
// operative ones.
VirtualMachine& InstanceSettingsHandler::find_operative(const std::string& instance) const
{
    const auto found = operative_instances.find(instance);
    if (found != operative_instances.end())
        return *found->second;
    throw InstanceSettingsException{set_operation, instance,
                                    deleted_instances.count(instance) ? "Instance is deleted"
                                                                      : "No such instance"};
}

QString InstanceSettingsHandler::get(const QString& key) const
{
    const auto [instance, property] = parse(key);
    // Looked up before the property is examined, so that an unknown instance is refused for
    // "bridged" too, before is_bridged is asked.
    const auto& specs = find_specs(instance, get_operation);

    if (property == QStringLiteral("bridged"))
        return is_bridged(instance) ? QStringLiteral("true") : QStringLiteral("false");
    if (property == QStringLiteral("cpus"))
        return QString::number(specs.num_cores);
    // The pattern in parse lets no other property through, so what is not memory here is disk.
    const auto& size = property == QStringLiteral("memory") ? specs.mem_size : specs.disk_space;
    return QString::fromStdString(size.human_readable(1, false));
}

void InstanceSettingsHandler::set(const QString& key, const QString& value)
{
    const auto [instance, property] = parse(key);
    // Tested before the lookups, so that an instance in preparation is refused for that reason
    // whatever the other tables hold.
    if (preparing_instances.count(instance))
        throw InstanceSettingsException{set_operation, instance, "instance is being prepared"};

    auto& vm = find_operative(instance);
    auto& specs = find_specs(instance, set_operation);
    // Before any look at the value: a running instance refuses every change.
    if (!is_off_or_stopped(vm.current_state()))
        throw InstanceStateSettingsException{set_operation, instance,
                                             "Instance must be stopped for modification"};

    // The instance changes first; its record only once that has worked. A record that cannot be
    // written then takes the CPU count, memory or new bridged interface back, in the instance and
    // in what is shown, so that neither differs from what the next daemon reads. A grown disk
    // cannot shrink back: its size stays shown, as the next daemon reads it from the disk.
    std::function<void()> undo;
    // What the record keeps once it is written.
    std::function<void()> keep;
    if (property == QStringLiteral("cpus"))
    {
        const auto cpus = parse_cpus(key, value);
        if (const auto beyond = platform::cpus_beyond_host(cpus))
            throw InvalidSettingException{key.toStdString(), value.toStdString(), *beyond};
        // An unchanged count leaves the machine alone and undo empty, yet the persister below
        // still runs.
        if (cpus != specs.num_cores)
        {
            vm.update_cpus(cpus);
            // The old count is copied as the lambda is made, so this must stand before the
            // assignment to specs. Going from 2 to 4, undo holds 2; if the persister throws,
            // machine and specs both return to 2. The references to vm and specs need their table
            // entries to outlive the persister call.
            undo = [&vm, &specs, old = specs.num_cores]
            {
                vm.update_cpus(old);
                specs.num_cores = old;
            };
            specs.num_cores = cpus;
        }
    }
    else if (property == QStringLiteral("memory"))
    {
        const auto size = parse_size(key, value);
        // Exactly 512M passes; 511M is refused.
        if (size < MemorySize{min_memory})
            throw InvalidSettingException{
                key.toStdString(), value.toStdString(),
                fmt::format("Memory less than {} minimum not allowed", min_memory)};
        if (const auto beyond = platform::memory_beyond_host(size))
            throw InvalidSettingException{key.toStdString(), value.toStdString(), *beyond};
        if (size != specs.mem_size)
        {
            // Should this throw, specs still hold the old size and the persister is not reached.
            vm.resize_memory(size);
            undo = [&vm, &specs, old = specs.mem_size]
            {
                vm.resize_memory(old);
                specs.mem_size = old;
            };
            specs.mem_size = size;
        }
    }
    else if (property == QStringLiteral("disk"))
    {
        // Converted before the comparisons, so that the size compared, the one given to the
        // machine and the one recorded are the same figure.
        const auto size = in_whole_sectors(parse_size(key, value));
        if (size < specs.disk_space)
            throw InvalidSettingException{key.toStdString(), value.toStdString(),
                                          "Disk can only be expanded"};
        if (size > specs.disk_space)
        {
            std::vector<std::string> notices;
            vm.resize_disk_and_report(size, notices);
            utils::fault_point("set.disk-resized");
            specs.disk_space = size;
            for (const auto& notice : notices)
                logging::log_info(category, "{}", notice);
        }
    }
    else if (BoolSettingSpec{key, QStringLiteral("false")}.accept(value) == QStringLiteral("true"))
    {
        // The callback returns nothing, so a longer list afterwards is the sign that it added an
        // interface. The copy also serves undo, which puts the whole list back.
        const auto interfaces_before = specs.extra_interfaces;
        add_bridged_interface(instance);
        // An instance that was bridged already gained nothing.
        if (specs.extra_interfaces.size() > interfaces_before.size())
        {
            // Takes the last entry for the new one, which holds as long as add_bridged_interface
            // appends.
            const auto added = specs.extra_interfaces.back();
            undo = [&vm, &specs, interfaces_before, added]
            {
                vm.take_back_network_interface(added);
                specs.extra_interfaces = interfaces_before;
            };
            // Of the two actions just one is run: undo when the persister throws, keep after it
            // returns.
            keep = [&vm, added] { vm.keep_network_interface(added); };
        }
    }
    else if (is_bridged(instance))
    {
        // Setting "false" on an instance that is not bridged gets past this branch and changes
        // nothing before the persister runs.
        throw InvalidSettingException{key.toStdString(), value.toStdString(),
                                      "Removing the bridged network is currently not supported"};
    }

    try
    {
        instance_persister();
    }
    catch (...)
    {
        // The failure to write the record is what the user hears of, whatever the undoing meets.
        try
        {
            // Empty for a disk change and for a value that was already in place.
            if (undo)
                undo();
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "Cannot take back the change of {}: {}", instance,
                                 e.what());
        }
        // The inner handler has ended by now, so this rethrows the persister's exception, not one
        // from undo.
        throw;
    }
    utils::fault_point("set.recorded");
    // Outside the try block: an exception from keep reaches the caller without undo being run, as
    // the record is already written.
    if (keep)
        keep();
}
} // namespace kestrovia
