// An InstanceCommands whose operations are gmock methods that, unless a test says otherwise, do
// what the real ones do. Install it for one test with
// ReplacedSingleton<InstanceCommands, MockInstanceCommands>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/ssh/instance_commands.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockInstanceCommands : public InstanceCommands
{
public:
    explicit MockInstanceCommands(const PrivatePass& pass);
    ~MockInstanceCommands() override;

    MOCK_METHOD(std::string, run_over_ssh, (SSHSession&, const std::string&, bool),
                (const, override));
    MOCK_METHOD(std::string, collect_ssh_output, (SSHProcess&), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockInstanceCommands)
