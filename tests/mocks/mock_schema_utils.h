// A gmock of SchemaUtils, to render documents for a host of a chosen schema version.
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcs/schema_utils.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
struct MockSchemaUtils : public hyperv::hcs::SchemaUtils
{
    explicit MockSchemaUtils(const Singleton<hyperv::hcs::SchemaUtils>::Pass& pass)
        : SchemaUtils{pass}
    {
    }

    MOCK_METHOD(int, get_os_supported_schema_version, (), (const, override));
};
} // namespace kestrovia::test
