// The compute systems that the Linux compute service knows in this process, by identifier:
// those it created, and those of an earlier run whose emulator still runs, adopted when they are
// opened.
#pragma once

#include "compute_system.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovia::hyperv::hcs
{
class ComputeSystems : public std::enable_shared_from_this<ComputeSystems>
{
public:
    // Throws ServiceFailure: HCS_E_SYSTEM_ALREADY_EXISTS, or what the document's check gives.
    std::shared_ptr<ComputeSystem> create(const std::string& id, const std::string& document);
    // Null when there is no such system.
    std::shared_ptr<ComputeSystem> open(const std::string& id);
    // Drops the system and removes its record, when it is still the one known by its id.
    void forget(const std::shared_ptr<ComputeSystem>& system);
    std::vector<std::shared_ptr<ComputeSystem>> all() const;

private:
    ComputeSystem::Orphaned orphaned();

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<ComputeSystem>> known;
};
} // namespace kestrovia::hyperv::hcs
