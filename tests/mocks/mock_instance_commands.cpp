/*
 * Gives both mocked operations a default action that calls the InstanceCommands version, which a
 * test's own action then overrides.
 */
#include "mocks/mock_instance_commands.h"

namespace kestrovia::test
{
MockInstanceCommands::MockInstanceCommands(const PrivatePass& pass) : InstanceCommands{pass}
{
    using testing::_;
    // The InstanceCommands:: qualifier skips virtual dispatch; without it the call would re-enter
    // this mock without end.
    ON_CALL(*this, run_over_ssh(_, _, _))
        .WillByDefault([this](SSHSession& session, const std::string& command, bool whisper)
                       { return InstanceCommands::run_over_ssh(session, command, whisper); });
    ON_CALL(*this, collect_ssh_output(_))
        .WillByDefault([this](SSHProcess& process)
                       { return InstanceCommands::collect_ssh_output(process); });
}

MockInstanceCommands::~MockInstanceCommands() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockInstanceCommands)
