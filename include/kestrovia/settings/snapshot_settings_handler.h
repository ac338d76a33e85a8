// The name and the comment of every snapshot as daemon settings:
// local.<instance>.<snapshot>.name and .comment. Snapshots persist their own records.
#pragma once

#include <kestrovia/settings/settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/virtual_machine.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestrovia
{
// "Cannot access snapshot settings; instance: <name>; reason: <reason>", or without the instance.
class SnapshotSettingsException : public SettingsException
{
public:
    SnapshotSettingsException(const std::string& instance, const std::string& reason);
    explicit SnapshotSettingsException(const std::string& reason);
};

class SnapshotSettingsHandler : public SettingsHandler
{
public:
    using InstanceTable = std::unordered_map<std::string, std::shared_ptr<VirtualMachine>>;

    // The tables are the daemon's and must outlive the handler.
    SnapshotSettingsHandler(const InstanceTable& operative_instances,
                            const InstanceTable& deleted_instances,
                            const std::unordered_set<std::string>& preparing_instances);

    std::set<QString> keys() const override;
    QString get(const QString& key) const override;
    void set(const QString& key, const QString& value) override;

private:
    VirtualMachine& find_instance(const std::string& instance, bool for_reading) const;

    const InstanceTable& operative_instances;
    const InstanceTable& deleted_instances;
    const std::unordered_set<std::string>& preparing_instances;
};
} // namespace kestrovia
