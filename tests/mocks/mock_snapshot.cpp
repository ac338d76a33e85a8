/*
 * Defines the snapshot mock's defaulted constructor and destructor, without default actions.
 */
#include "mocks/mock_snapshot.h"

namespace kestrovia::test
{
MockSnapshot::MockSnapshot() = default;
MockSnapshot::~MockSnapshot() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockSnapshot)
