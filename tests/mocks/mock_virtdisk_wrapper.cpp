/*
 * Defines the destructor alone; the class inherits the base's constructors.
 */
#include "mocks/mock_virtdisk_wrapper.h"

namespace kestrovia::test
{
MockVirtDiskWrapper::~MockVirtDiskWrapper() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVirtDiskWrapper)
