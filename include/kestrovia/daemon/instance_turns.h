// The order in which the operations that change instances take their turns: one operation at a
// time per instance, in the order the requests came, each over all of its instances at once, so
// that two operations over overlapping sets never wait for each other crosswise. An operation
// over every instance (no names) waits for all that came before it and holds everything.
//
// The queue belongs to the daemon's event loop: every call is made there, and an operation's
// step runs there once it holds its turn. Nobody blocks on a turn: a step that has to wait for
// something slow hands that to a worker and ends its turn when the worker is done.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrovia
{
class InstanceTurns
{
public:
    class Turn;
    using TurnPtr = std::shared_ptr<Turn>;
    using Step = std::function<void(const TurnPtr&)>;

    // Queues an operation over the names (repeated names count once; none means every
    // instance). `step` runs once the operation holds them all: before this returns when
    // nothing earlier holds or waits for one of them, otherwise from the release that lets it
    // go. The turn lasts until it is released.
    TurnPtr enqueue(std::vector<std::string> names, Step step);
    // Ends the turn (held or still waiting) and lets the waiting ones go that can now; a second
    // call does nothing.
    void release(const TurnPtr& turn);
    // Whether an operation holds the instance at this moment.
    bool held(const std::string& name) const;
    // Whether no operation holds or waits for a turn.
    bool idle() const noexcept { return waiting.empty() && holding.empty(); }

private:
    bool may_go(const Turn& turn, const std::vector<const Turn*>& earlier) const;
    void grant_waiting();

    // In the order they came.
    std::vector<TurnPtr> waiting;
    std::vector<TurnPtr> holding;
};

class InstanceTurns::Turn
{
public:
    Turn(std::vector<std::string> names, Step step);

    // Sorted, without repeats; empty for every instance.
    const std::vector<std::string>& names() const noexcept { return instance_names; }
    bool covers_everything() const noexcept { return instance_names.empty(); }
    bool overlaps(const Turn& other) const;

private:
    friend class InstanceTurns;

    std::vector<std::string> instance_names;
    Step step;
    bool over{false};
};
} // namespace kestrovia
