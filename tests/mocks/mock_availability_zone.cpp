/*
 * Holds the constructor and destructor, so files including the header don't generate them.
 */
#include "mocks/mock_availability_zone.h"

namespace kestrovia::test
{
MockAvailabilityZone::MockAvailabilityZone() = default;
MockAvailabilityZone::~MockAvailabilityZone() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockAvailabilityZone)
