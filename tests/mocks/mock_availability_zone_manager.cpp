/*
 * Holds the manager mock's constructor and destructor, so files including the header don't
 * generate them.
 */
#include "mocks/mock_availability_zone_manager.h"

namespace kestrovia::test
{
MockAvailabilityZoneManager::MockAvailabilityZoneManager() = default;
MockAvailabilityZoneManager::~MockAvailabilityZoneManager() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockAvailabilityZoneManager)
