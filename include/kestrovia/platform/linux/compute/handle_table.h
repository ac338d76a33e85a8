// The opaque handles that a table of the Linux compute service hands out: each one is the address
// of an object that the table keeps alive until the handle is closed. A value that the table did
// not hand out, or already took back, finds nothing, so a stale or forged handle cannot reach
// freed memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace kestrovia::hyperv
{
template <typename T>
class HandleTable
{
public:
    template <typename Handle = void*>
    Handle add(std::shared_ptr<T> object)
    {
        auto* address = object.get();
        const std::lock_guard lock{mutex};
        open.emplace(address, std::move(object));
        return reinterpret_cast<Handle>(address);
    }

    // Null for a handle that is not open.
    std::shared_ptr<T> find(const void* handle) const
    {
        const std::lock_guard lock{mutex};
        const auto found = open.find(handle);
        return found == open.end() ? nullptr : found->second;
    }

    // The object that the handle stood for, or null when it was not open.
    std::shared_ptr<T> remove(const void* handle)
    {
        const std::lock_guard lock{mutex};
        const auto found = open.find(handle);
        if (found == open.end())
            return nullptr;
        auto object = std::move(found->second);
        open.erase(found);
        return object;
    }

private:
    mutable std::mutex mutex;
    std::map<const void*, std::shared_ptr<T>> open;
};
} // namespace kestrovia::hyperv
