// Four properties of every instance as daemon settings: local.<instance>.cpus, .memory, .disk and
// .bridged. Reads come from the instance's record; writes need a stopped instance and a CPU count
// and memory that the host can give, change the instance first and its record after, then persist
// the instance database.
#pragma once

#include <kestrovia/settings/settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/vm_specs.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestrovia
{
// "<operation>; instance: <name>; reason: <reason>"
class InstanceSettingsException : public SettingsException
{
public:
    InstanceSettingsException(const std::string& operation, const std::string& instance,
                              const std::string& reason);
};

// The instance is in a state that does not allow the change.
class InstanceStateSettingsException : public InstanceSettingsException
{
public:
    using InstanceSettingsException::InstanceSettingsException;
};

class InstanceSettingsHandler : public SettingsHandler
{
public:
    using InstanceTable = std::unordered_map<std::string, std::shared_ptr<VirtualMachine>>;

    // The tables are the daemon's and must outlive the handler.
    InstanceSettingsHandler(std::unordered_map<std::string, VMSpecs>& instance_specs,
                            const InstanceTable& operative_instances,
                            const InstanceTable& deleted_instances,
                            const std::unordered_set<std::string>& preparing_instances,
                            std::function<void()> instance_persister,
                            std::function<bool(const std::string&)> is_bridged,
                            std::function<void(const std::string&)> add_bridged_interface);

    std::set<QString> keys() const override;
    QString get(const QString& key) const override;
    void set(const QString& key, const QString& value) override;

private:
    VMSpecs& find_specs(const std::string& instance, const std::string& operation) const;
    VirtualMachine& find_operative(const std::string& instance) const;

    std::unordered_map<std::string, VMSpecs>& instance_specs;
    const InstanceTable& operative_instances;
    const InstanceTable& deleted_instances;
    const std::unordered_set<std::string>& preparing_instances;
    const std::function<void()> instance_persister;
    const std::function<bool(const std::string&)> is_bridged;
    const std::function<void(const std::string&)> add_bridged_interface;
};
} // namespace kestrovia
