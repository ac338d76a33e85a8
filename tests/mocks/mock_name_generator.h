// A name generator whose names the test decides.
#pragma once

#include <kestrovia/namegen/name_generator.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockNameGenerator : public NameGenerator
{
public:
    MOCK_METHOD(std::string, make_name, (), (override));
};
} // namespace kestrovia::test
