// A VirtualMachine whose operations are gmock methods.
#pragma once

#include <kestrovia/virtual_machine.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockVirtualMachine : public VirtualMachine
{
public:
    MOCK_METHOD(QDir, instance_directory, (), (const, override));
};
} // namespace kestrovia::test
