/*
 * Defines the defaulted constructors and destructors of the process and session mocks; neither
 * sets default actions, so tests supply the answers.
 */
#include "mocks/mock_ssh_session.h"

namespace kestrovia::test
{
MockSSHProcess::MockSSHProcess() = default;
MockSSHProcess::~MockSSHProcess() = default;

MockSSHSession::MockSSHSession() = default;
MockSSHSession::~MockSSHSession() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockSSHProcess)
KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockSSHSession)
