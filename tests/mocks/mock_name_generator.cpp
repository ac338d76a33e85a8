/*
 * Defines the name generator mock's defaulted constructor and destructor outside the class body.
 */
#include "mocks/mock_name_generator.h"

namespace kestrovia::test
{
MockNameGenerator::MockNameGenerator() = default;
MockNameGenerator::~MockNameGenerator() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockNameGenerator)
