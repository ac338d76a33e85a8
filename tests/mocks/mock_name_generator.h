// A name generator whose names the test decides.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/namegen/name_generator.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockNameGenerator : public NameGenerator
{
public:
    MockNameGenerator();
    ~MockNameGenerator() override;

    MOCK_METHOD(std::string, make_name, (), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockNameGenerator)
