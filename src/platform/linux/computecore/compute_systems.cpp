/*
 * Keeps one map from identifier to compute system behind one mutex. Creating and opening both look
 * in the map first and then try to adopt an emulator that outlived an earlier daemon, so a running
 * system is found before its name counts as free. Each system gets a callback that leads back to
 * forget(), which takes it out of the map.
 */
#include "compute_systems.h"

#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>

namespace kestrovia::hyperv::hcs
{
ComputeSystem::Orphaned ComputeSystems::orphaned()
{
    // Weak, because the map owns the systems and they hold this callback: a shared pointer would
    // close a cycle.
    return [weak = weak_from_this()](const std::shared_ptr<ComputeSystem>& system)
    {
        if (const auto self = weak.lock())
            self->forget(system);
    };
}

std::shared_ptr<ComputeSystem> ComputeSystems::create(const std::string& id,
                                                      const std::string& document)
{
    // Held through adoption and creation, so two calls with one id cannot both find it free.
    const std::lock_guard lock{mutex};
    // A system of that name may run from an earlier run of the daemon.
    if (!known.contains(id))
        if (auto adopted = ComputeSystem::adopt(id, orphaned()))
            known.emplace(id, std::move(adopted));
    if (known.contains(id))
        throw ServiceFailure{HCS_E_SYSTEM_ALREADY_EXISTS, "the compute system {} exists already",
                             id};
    auto system = ComputeSystem::create(id, document, orphaned());
    known.emplace(id, system);
    return system;
}

std::shared_ptr<ComputeSystem> ComputeSystems::open(const std::string& id)
{
    const std::lock_guard lock{mutex};
    if (const auto found = known.find(id); found != known.end())
        return found->second;
    auto adopted = ComputeSystem::adopt(id, orphaned());
    if (adopted)
        known.emplace(id, adopted);
    return adopted;
}

void ComputeSystems::forget(const std::shared_ptr<ComputeSystem>& system)
{
    {
        const std::lock_guard lock{mutex};
        const auto found = known.find(system->id());
        // Compares the object as well as the id: a late call for an old system must not drop a
        // newer one of the same name.
        if (found == known.end() || found->second != system)
            return;
        known.erase(found);
    }
    system->forget();
}

std::vector<std::shared_ptr<ComputeSystem>> ComputeSystems::all() const
{
    const std::lock_guard lock{mutex};
    std::vector<std::shared_ptr<ComputeSystem>> systems;
    for (const auto& [id, system] : known)
        systems.push_back(system);
    return systems;
}
} // namespace kestrovia::hyperv::hcs
