/*
 * Gives the factory mock's tables and gmock machinery a single place to be compiled.
 */
#include "mocks/mock_vm_factory.h"

namespace kestrovia::test
{
MockVMFactory::MockVMFactory() = default;
MockVMFactory::~MockVMFactory() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVMFactory)
