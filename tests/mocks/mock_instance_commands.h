// An InstanceCommands whose operations are gmock methods that, unless a test says otherwise, do
// what the real ones do. Install it for one test with
// ReplacedSingleton<InstanceCommands, MockInstanceCommands>.
#pragma once

#include <kestrovia/ssh/instance_commands.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockInstanceCommands : public InstanceCommands
{
public:
    explicit MockInstanceCommands(const PrivatePass& pass) : InstanceCommands{pass}
    {
        using testing::_;
        ON_CALL(*this, run_over_ssh(_, _, _))
            .WillByDefault([this](SSHSession& session, const std::string& command, bool whisper)
                           { return InstanceCommands::run_over_ssh(session, command, whisper); });
        ON_CALL(*this, collect_ssh_output(_))
            .WillByDefault([this](SSHProcess& process)
                           { return InstanceCommands::collect_ssh_output(process); });
    }

    MOCK_METHOD(std::string, run_over_ssh, (SSHSession&, const std::string&, bool),
                (const, override));
    MOCK_METHOD(std::string, collect_ssh_output, (SSHProcess&), (const, override));
};
} // namespace kestrovia::test
