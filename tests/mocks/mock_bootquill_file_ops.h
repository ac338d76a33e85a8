// A BootquillFileOps whose operations are gmock methods; install it with
// test::ReplacedSingleton<BootquillFileOps, MockBootquillFileOps>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Replaces operations on the file at a given path with calls a test can check. Without an action,
// the void methods do nothing and read_instance_id returns an empty string, so no file is changed.
class MockBootquillFileOps : public BootquillFileOps
{
public:
    // The base constructor requires a PrivatePass, so the mock takes one and hands it on.
    explicit MockBootquillFileOps(const PrivatePass& pass);
    ~MockBootquillFileOps() override;

    MOCK_METHOD(void, rewrite_network_and_instance_id,
                (const std::string&, const std::vector<NetworkInterface>&, const std::string&,
                 const std::filesystem::path&),
                (const, override));
    // Has the same parameter types as rewrite_network_and_instance_id, so only the name tells
    // their expectations apart.
    MOCK_METHOD(void, adapt_for_clone,
                (const std::string&, const std::vector<NetworkInterface>&, const std::string&,
                 const std::filesystem::path&),
                (const, override));
    MOCK_METHOD(void, add_interface,
                (const std::string&, const NetworkInterface&, const std::filesystem::path&),
                (const, override));
    MOCK_METHOD(std::string, read_instance_id, (const std::filesystem::path&), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockBootquillFileOps)
