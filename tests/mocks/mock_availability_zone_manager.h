// An AvailabilityZoneManager whose operations are gmock methods.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/availability_zone_manager.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Lets a test script the lookup of zones. get_zone and get_zones each have a const and a non-const
// form, and an expectation covers just one: set on the plain mock it picks the non-const form, and
// wrapping the mock in testing::Const picks the other.
class MockAvailabilityZoneManager : public AvailabilityZoneManager
{
public:
    MockAvailabilityZoneManager();
    ~MockAvailabilityZoneManager() override;

    MOCK_METHOD(AvailabilityZone&, get_zone, (const std::string&), (override));
    MOCK_METHOD(const AvailabilityZone&, get_zone, (const std::string&), (const, override));
    MOCK_METHOD(Zones, get_zones, (), (const, override));
    MOCK_METHOD(MutableZones, get_zones, (), (override));
    MOCK_METHOD(std::string, get_automatic_zone_name, (), (const, override));
    MOCK_METHOD(std::string, get_default_zone_name, (), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockAvailabilityZoneManager)
