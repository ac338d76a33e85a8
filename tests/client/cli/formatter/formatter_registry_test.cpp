#include <kestrovia/client/cli/formatter/csv_formatter.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/client/cli/formatter/json_formatter.h>
#include <kestrovia/client/cli/formatter/table_formatter.h>
#include <kestrovia/client/cli/formatter/yaml_formatter.h>

#include <gtest/gtest.h>

namespace kv = kestrovia;

namespace
{
TEST(FormatterRegistry, FindsExactlyTheFourFormatNames)
{
    EXPECT_NE(dynamic_cast<kv::TableFormatter*>(kv::formatter_from_name("table")), nullptr);
    EXPECT_NE(dynamic_cast<kv::JsonFormatter*>(kv::formatter_from_name("json")), nullptr);
    EXPECT_NE(dynamic_cast<kv::CSVFormatter*>(kv::formatter_from_name("csv")), nullptr);
    EXPECT_NE(dynamic_cast<kv::YamlFormatter*>(kv::formatter_from_name("yaml")), nullptr);
    // Compares addresses, so both lookups must hand out the same object, not two equal ones.
    EXPECT_EQ(kv::formatter_from_name("csv"), kv::formatter_for("csv"));

    // Neither another case, a trailing blank nor a shortened name is forgiven.
    for (const auto* name : {"CSV", "", "table ", "yml", "Json"})
        EXPECT_EQ(kv::formatter_from_name(name), nullptr) << name;
}
} // namespace
