// A key provider whose keys are gmock methods.
#pragma once

#include <kestrovia/ssh/ssh_key_provider.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockSSHKeyProvider : public SSHKeyProvider
{
public:
    MOCK_METHOD(std::string, private_key_as_text, (), (const, override));
    MOCK_METHOD(std::string, public_key_as_base64, (), (const, override));
    MOCK_METHOD(ssh_key, private_key, (), (const, override));
};
} // namespace kestrovia::test
