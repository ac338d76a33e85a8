/*
 * Serialises work on instances by name: enqueue puts a turn in the waiting list, grant_waiting
 * moves the turns that may go to the holding list and runs their steps, and release drops a turn
 * and lets others follow. A turn stays held after its step returns, until it is released.
 */
#include <kestrovia/daemon/instance_turns.h>

#include <algorithm>

namespace kestrovia
{
namespace
{
// Sorting serves two ends: unique drops only neighbouring repeats, and overlaps looks names up by
// binary search. {"b", "a", "b"} becomes {"a", "b"}.
std::vector<std::string> distinct(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}
} // namespace

InstanceTurns::Turn::Turn(std::vector<std::string> names, Step step)
    : instance_names{distinct(std::move(names))}, step{std::move(step)}
{
}

bool InstanceTurns::Turn::overlaps(const Turn& other) const
{
    if (covers_everything() || other.covers_everything())
        return true;
    return std::any_of(other.names().begin(), other.names().end(),
                       [this](const std::string& name)
                       { return std::binary_search(names().begin(), names().end(), name); });
}

InstanceTurns::TurnPtr InstanceTurns::enqueue(std::vector<std::string> names, Step step)
{
    auto turn = std::make_shared<Turn>(std::move(names), std::move(step));
    waiting.push_back(turn);
    // The step can run inside this call, before the caller has the returned pointer, which is why
    // it receives the turn as its argument.
    grant_waiting();
    return turn;
}

void InstanceTurns::release(const TurnPtr& turn)
{
    if (!turn || turn->over)
        return;
    turn->over = true;
    std::erase(holding, turn);
    std::erase(waiting, turn);
    grant_waiting();
}

bool InstanceTurns::held(const std::string& name) const
{
    const std::vector<std::string> one{name};
    const Turn probe{one, {}};
    return std::any_of(holding.begin(), holding.end(),
                       [&probe](const TurnPtr& turn) { return turn->overlaps(probe); });
}

bool InstanceTurns::may_go(const Turn& turn, const std::vector<const Turn*>& earlier) const
{
    if (std::any_of(holding.begin(), holding.end(),
                    [&turn](const TurnPtr& holder) { return holder->overlaps(turn); }))
        return false;
    // First come, first served: a turn never overtakes an earlier one on the same instance.
    return std::none_of(earlier.begin(), earlier.end(),
                        [&turn](const Turn* before) { return before->overlaps(turn); });
}

void InstanceTurns::grant_waiting()
{
    // Every turn that can go is marked as held before any step runs: a step may enqueue or
    // release turns itself, and finds the queue consistent when it does.
    std::vector<TurnPtr> granted;
    std::vector<const Turn*> earlier;
    for (auto turn = waiting.begin(); turn != waiting.end();)
    {
        if (!may_go(**turn, earlier))
        {
            // A turn that stays blocks later ones too: with "a" held and {a, b}, {b}, {c} waiting,
            // {b} queues behind {a, b} while {c} goes.
            earlier.push_back(turn->get());
            ++turn;
            continue;
        }
        holding.push_back(*turn);
        granted.push_back(*turn);
        turn = waiting.erase(turn);
    }
    for (const auto& turn : granted)
    {
        // A step run earlier in this loop may have released this turn, whose own step is then
        // skipped.
        if (turn->over)
            continue;
        auto step = std::move(turn->step);
        if (step)
            step(turn);
    }
}
} // namespace kestrovia
