#pragma once

#include <kestrovia/virtual_machine.h>

#include <exception>

namespace kestrovia
{
// What an instance is once what passes over it is over, for what outlives its object: the record
// a daemon leaves as it goes, and its object's save of a guest that runs. A countdown, a guest
// that did not answer in time or a suspend that did not finish says nothing of the instance, so
// the hypervisor is asked, and an instance that runs there is running (a countdown that is still
// shown was cancelled with the daemon). What the recorded state says for itself stays: off,
// stopped and suspended, an unavailable instance, and a start or restart under way, which the
// next daemon finishes.
inline VirtualMachine::State settled_state(VirtualMachine& vm)
{
    using State = VirtualMachine::State;
    const State recorded = vm.state();
    if (recorded != State::delayed_shutdown && recorded != State::unknown &&
        recorded != State::suspending)
        return recorded;
    State current = recorded;
    try
    {
        current = vm.current_state();
    }
    catch (const std::exception&)
    {
        // The hypervisor could not be asked: the state as recorded is all there is.
    }
    return current == State::delayed_shutdown ? State::running : current;
}
} // namespace kestrovia
