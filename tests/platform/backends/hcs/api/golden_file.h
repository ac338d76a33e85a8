// Golden documents of this suite, kept beside it in golden/. Run the suite with
// KESTROVIA_UPDATE_GOLDEN=1 to write what the code renders now, then review the diff.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrovia::test
{
inline void expect_matches_golden(const std::string& name, const std::string& rendered)
{
    const std::string path =
        std::string{KESTROVIA_SOURCE_DIR} + "/tests/platform/backends/hcs/api/golden/" + name;
    if (std::getenv("KESTROVIA_UPDATE_GOLDEN"))
    {
        std::ofstream{path, std::ios::binary} << rendered;
        return;
    }
    std::ifstream file{path, std::ios::binary};
    ASSERT_TRUE(file) << "missing golden document " << path;
    std::ostringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(rendered, golden.str()) << "differs from " << path;
}
} // namespace kestrovia::test
