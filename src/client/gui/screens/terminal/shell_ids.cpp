#include <kestrovia/client/gui/screens/terminal/shell_ids.h>

#include <algorithm>
#include <set>

namespace kestrovia::gui
{
namespace
{
ShellIdPtr make_shell(int number, bool autostart)
{
    return std::make_shared<const ShellId>(ShellId{number, autostart});
}
} // namespace

ShellIdsNotifier::ShellIdsNotifier() : state{ShellList{0, {make_shell(1, true)}}} {}

bool ShellIdsNotifier::full() const
{
    return static_cast<int>(get().ids.size()) >= highest_number;
}

bool ShellIdsNotifier::add()
{
    std::set<int> taken;
    for (const auto& shell : get().ids)
        taken.insert(shell->id);
    for (int number = 1; number <= highest_number; ++number)
    {
        if (taken.count(number))
            continue;
        auto next = get();
        next.ids.push_back(make_shell(number, true));
        next.current_index = static_cast<int>(next.ids.size()) - 1;
        state.set(std::move(next));
        return true;
    }
    return false;
}

void ShellIdsNotifier::remove(int index)
{
    auto next = get();
    if (index < 0 || index >= static_cast<int>(next.ids.size()))
        return;
    next.ids.erase(next.ids.begin() + index);
    if (index < next.current_index)
        --next.current_index;
    if (next.ids.empty())
        next.ids.push_back(make_shell(1, false));
    next.current_index = std::clamp(next.current_index, 0, static_cast<int>(next.ids.size()) - 1);
    state.set(std::move(next));
}

void ShellIdsNotifier::reorder(int old_index, int new_index)
{
    auto next = get();
    const int count = static_cast<int>(next.ids.size());
    if (old_index < 0 || old_index >= count)
        return;
    if (old_index < new_index)
        --new_index;
    new_index = std::clamp(new_index, 0, count - 1);
    auto moved = next.ids[static_cast<std::size_t>(old_index)];
    next.ids.erase(next.ids.begin() + old_index);
    next.ids.insert(next.ids.begin() + new_index, std::move(moved));
    next.current_index = new_index;
    state.set(std::move(next));
}

void ShellIdsNotifier::set_current(int index)
{
    auto next = get();
    if (index < 0 || index >= static_cast<int>(next.ids.size()))
        return;
    next.current_index = index;
    state.set(std::move(next));
}
} // namespace kestrovia::gui
