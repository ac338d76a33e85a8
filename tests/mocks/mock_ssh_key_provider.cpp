/*
 * Defines the key provider mock's defaulted constructor and destructor; no keys are preset.
 */
#include "mocks/mock_ssh_key_provider.h"

namespace kestrovia::test
{
MockSSHKeyProvider::MockSSHKeyProvider() = default;
MockSSHKeyProvider::~MockSSHKeyProvider() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockSSHKeyProvider)
