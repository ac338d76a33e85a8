// An AvailabilityZone whose operations are gmock methods.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/availability_zone.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Lets a test script one zone. get_name and get_subnet return references, for which gmock has no
// built-in default, so give them an action such as ReturnRef, with an object that outlives the
// calls.
class MockAvailabilityZone : public AvailabilityZone
{
public:
    MockAvailabilityZone();
    ~MockAvailabilityZone() override;

    MOCK_METHOD(const std::string&, get_name, (), (const, override));
    MOCK_METHOD(const Subnet&, get_subnet, (), (const, override));
    MOCK_METHOD(bool, is_available, (), (const, override));
    MOCK_METHOD(void, set_available, (bool), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockAvailabilityZone)
