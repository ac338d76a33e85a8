// Decides when a reply carries the notice of a newer release, and fills it in.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>

namespace kestrovia
{
class UpdatePrompt : private DisabledCopyMove
{
public:
    virtual ~UpdatePrompt() = default;

    virtual bool due_for_display() = 0;
    // Fills the notice when a newer release is known, whenever asked; counts as a showing.
    virtual void fill_update_info(UpdateInfo& info) = 0;
    virtual void fill_update_info_if_due(UpdateInfo& info) = 0;
};
} // namespace kestrovia
