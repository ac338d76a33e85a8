// A key provider whose keys are gmock methods.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/ssh/ssh_key_provider.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockSSHKeyProvider : public SSHKeyProvider
{
public:
    MockSSHKeyProvider();
    ~MockSSHKeyProvider() override;

    // Unstubbed, both text getters return an empty string.
    MOCK_METHOD(std::string, private_key_as_text, (), (const, override));
    MOCK_METHOD(std::string, public_key_as_base64, (), (const, override));
    // ssh_key is a libssh pointer handle, so an unstubbed call returns null. The mock does not
    // free a key that a test makes it return.
    MOCK_METHOD(ssh_key, private_key, (), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockSSHKeyProvider)
