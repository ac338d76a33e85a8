/*
 * Defines the destructor alone, since the class inherits its constructors from the base.
 */
#include "mocks/mock_netio_api.h"

namespace kestrovia::test
{
MockNetIOAPI::~MockNetIOAPI() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockNetIOAPI)
