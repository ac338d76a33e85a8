/*
 * Defines the destructor once, so including tests need not generate it.
 */
#include "mocks/mock_hcn_wrapper.h"

namespace kestrovia::test
{
MockHCNWrapper::~MockHCNWrapper() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockHCNWrapper)
