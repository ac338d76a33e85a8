#include "mocks/mock_virtual_machine.h"

namespace kestrovia::test
{
MockVirtualMachine::MockVirtualMachine(std::string name, State initial_state)
    : VirtualMachine{initial_state}, name{std::move(name)}
{
    ON_CALL(*this, vm_name).WillByDefault(testing::ReturnRef(this->name));
    // A start that has nothing to report is a start.
    ON_CALL(*this, start_and_report).WillByDefault([this](auto&) { start(); });
}

MockVirtualMachine::~MockVirtualMachine()
{
    if (on_destruction)
        on_destruction(*this);
}
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVirtualMachine)
