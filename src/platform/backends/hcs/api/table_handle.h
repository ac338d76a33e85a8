// Owners of what a compute-service table hands out (handles, documents): released through the
// same table, fetched anew at release so that a table replaced in between still gets the call.
#pragma once

#include <memory>
#include <type_traits>

namespace kestrovia::hyperv::detail
{
template <typename Table, auto Release>
struct TableRelease
{
    template <typename Handle>
    void operator()(Handle handle) const noexcept
    {
        if (handle)
            (Table::instance().*Release)(handle);
    }
};

// `Handle` is the pointer type the table hands out.
template <typename Table, auto Release, typename Handle>
using UniqueTableHandle =
    std::unique_ptr<std::remove_pointer_t<Handle>, TableRelease<Table, Release>>;
} // namespace kestrovia::hyperv::detail
