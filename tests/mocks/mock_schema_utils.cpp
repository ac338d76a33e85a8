/*
 * Hands the singleton pass to the real schema helper and defines the destructor out of line.
 */
#include "mocks/mock_schema_utils.h"

namespace kestrovia::test
{
MockSchemaUtils::MockSchemaUtils(const Singleton<hyperv::hcs::SchemaUtils>::Pass& pass)
    : SchemaUtils{pass}
{
}

MockSchemaUtils::~MockSchemaUtils() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockSchemaUtils)
