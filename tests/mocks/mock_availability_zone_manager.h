// An AvailabilityZoneManager whose operations are gmock methods.
#pragma once

#include <kestrovia/availability_zone_manager.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockAvailabilityZoneManager : public AvailabilityZoneManager
{
public:
    MOCK_METHOD(std::string, get_automatic_zone_name, (), (const, override));
};
} // namespace kestrovia::test
