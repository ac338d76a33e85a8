#include <kestrovia/settings/snapshot_settings_handler.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <QRegularExpression>
#include <QStringList>
#include <fmt/format.h>

namespace kestrovia
{
namespace
{
constexpr auto operation = "Cannot access snapshot settings";

struct ParsedKey
{
    std::string instance;
    std::string snapshot;
    QString property;
};

// Both names are greedy: with dots in names, the snapshot is what lies between the last two dots
// before the property.
ParsedKey parse(const QString& key)
{
    static const QRegularExpression pattern{QRegularExpression::anchoredPattern(
        QStringLiteral("%1\\.%2\\.%3\\.%4")
            .arg(QStringLiteral("local"), QStringLiteral("(?<instance>.+)"),
                 QStringLiteral("(?<snapshot>.+)"), QStringLiteral("(?<property>name|comment)")))};
    const auto match = pattern.match(key);
    if (!match.hasMatch())
        throw UnrecognizedSettingException{key.toStdString()};
    return {match.captured(QStringLiteral("instance")).toStdString(),
            match.captured(QStringLiteral("snapshot")).toStdString(),
            match.captured(QStringLiteral("property"))};
}

template <typename Instance>
auto find_snapshot(Instance& vm, const std::string& snapshot)
{
    try
    {
        return vm.get_snapshot(snapshot);
    }
    catch (const NoSuchSnapshotException& e)
    {
        throw SnapshotSettingsException{e.what()};
    }
}
} // namespace

SnapshotSettingsException::SnapshotSettingsException(const std::string& instance,
                                                     const std::string& reason)
    : SettingsException{fmt::format("{}; instance: {}; reason: {}", operation, instance, reason)}
{
}

SnapshotSettingsException::SnapshotSettingsException(const std::string& reason)
    : SettingsException{fmt::format("{}; reason: {}", operation, reason)}
{
}

SnapshotSettingsHandler::SnapshotSettingsHandler(
    const InstanceTable& operative_instances, const InstanceTable& deleted_instances,
    const std::unordered_set<std::string>& preparing_instances)
    : operative_instances{operative_instances}, deleted_instances{deleted_instances},
      preparing_instances{preparing_instances}
{
}

std::set<QString> SnapshotSettingsHandler::keys() const
{
    std::set<QString> result;
    for (const auto* table : {&operative_instances, &deleted_instances})
        for (const auto& [name, vm] : *table)
            for (const auto& snapshot : vm->view_snapshots({}))
                for (const auto* property : {"name", "comment"})
                    result.insert(QStringLiteral("%1.%2.%3.%4")
                                      .arg(QStringLiteral("local"), QString::fromStdString(name),
                                           QString::fromStdString(snapshot->get_name()),
                                           QString::fromLatin1(property)));
    return result;
}

VirtualMachine& SnapshotSettingsHandler::find_instance(const std::string& instance,
                                                       bool for_reading) const
{
    if (preparing_instances.count(instance))
        throw SnapshotSettingsException{instance, "instance is being prepared"};
    if (const auto found = operative_instances.find(instance); found != operative_instances.end())
        return *found->second;
    if (const auto found = deleted_instances.find(instance); found != deleted_instances.end())
    {
        if (for_reading)
            return *found->second;
        throw SnapshotSettingsException{instance, "Instance is deleted"};
    }
    throw SnapshotSettingsException{instance, "No such instance"};
}

QString SnapshotSettingsHandler::get(const QString& key) const
{
    const auto [instance, snapshot, property] = parse(key);
    const VirtualMachine& vm = find_instance(instance, true);
    const auto found = find_snapshot(vm, snapshot);
    if (property == QStringLiteral("name"))
        return QString::fromStdString(snapshot);
    return QString::fromStdString(found->get_comment());
}

void SnapshotSettingsHandler::set(const QString& key, const QString& value)
{
    const auto [instance, snapshot, property] = parse(key);
    const auto text = value.toStdString();

    if (property == QStringLiteral("comment"))
    {
        if (text.size() > utils::max_snapshot_comment_length)
            throw InvalidSettingException{
                key.toStdString(), text,
                fmt::format("Comment too long: {} bytes, at most {} are allowed.", text.size(),
                            utils::max_snapshot_comment_length)};
        find_snapshot(find_instance(instance, false), snapshot)->set_comment(text);
        return;
    }
    if (text == snapshot)
    {
        // Renaming to the same name only needs the snapshot to exist.
        const VirtualMachine& vm = find_instance(instance, true);
        find_snapshot(vm, snapshot);
        return;
    }
    if (text.empty() || !utils::valid_hostname(text))
        throw InvalidSettingException{key.toStdString(), text, "Invalid snapshot name."};
    find_instance(instance, false).rename_snapshot(snapshot, text);
}
} // namespace kestrovia
