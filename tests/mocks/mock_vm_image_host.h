// An image host whose operations are gmock methods; by default it serves no remote and knows no
// image. For the vault's tests.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/image_host/vm_image_host.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockVMImageHost : public VMImageHost
{
public:
    MockVMImageHost();
    ~MockVMImageHost() override;

    MOCK_METHOD(std::optional<VMImageInfo>, info_for, (const Query& query), (override));
    MOCK_METHOD((std::vector<std::pair<std::string, VMImageInfo>>), all_info_for,
                (const Query& query), (override));
    MOCK_METHOD(VMImageInfo, info_for_full_hash, (const std::string& full_hash), (override));
    MOCK_METHOD(std::vector<VMImageInfo>, all_images_for,
                (const std::string& remote_name, bool allow_unsupported), (override));
    MOCK_METHOD(void, for_each_entry_do, (const Action& action), (override));
    MOCK_METHOD(std::vector<std::string>, supported_remotes, (), (override));
    MOCK_METHOD(void, update_manifests, (bool is_force_update_from_network), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVMImageHost)
