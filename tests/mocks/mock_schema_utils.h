// A gmock of SchemaUtils, to render documents for a host of a chosen schema version.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/backends/hcs/api/hcs/schema_utils.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
struct MockSchemaUtils : public hyperv::hcs::SchemaUtils
{
    explicit MockSchemaUtils(const Singleton<hyperv::hcs::SchemaUtils>::Pass& pass);
    ~MockSchemaUtils() override;

    MOCK_METHOD(int, get_os_supported_schema_version, (), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockSchemaUtils)
