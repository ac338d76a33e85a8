/*
 * Defines the destructor once, so including tests need not generate it.
 */
#include "mocks/mock_hcs_wrapper.h"

namespace kestrovia::test
{
MockHCSWrapper::~MockHCSWrapper() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockHCSWrapper)
