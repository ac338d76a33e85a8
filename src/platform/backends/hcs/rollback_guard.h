// Undoes a change of several steps when the scope is left before the change was complete. The
// undo never throws: what it throws is logged under the guard's category.
#pragma once

#include <kestrovia/utils/top_catch_all.h>

#include <string>
#include <utility>

namespace kestrovia::hyperv
{
template <typename Undo>
class RollbackGuard
{
public:
    RollbackGuard(std::string category, Undo undo)
        : category{std::move(category)}, undo{std::move(undo)}
    {
    }
    ~RollbackGuard()
    {
        if (armed)
            top_catch_all(category, undo);
    }
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;

    void dismiss() noexcept { armed = false; }

private:
    std::string category;
    Undo undo;
    bool armed = true;
};
} // namespace kestrovia::hyperv
