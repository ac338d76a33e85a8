// An image vault whose operations are gmock methods, for the daemon's and the backends' tests.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/image_vault/vm_image_vault.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockVMImageVault : public VMImageVault
{
public:
    MockVMImageVault();
    ~MockVMImageVault() override;

    // The mock runs neither callback by itself; a test that needs prepare or monitor to be called
    // must do so in its action.
    MOCK_METHOD(VMImage, fetch_image,
                (const Query& query, const PrepareAction& prepare, const ProgressMonitor& monitor,
                 const std::optional<std::string>& expected_digest,
                 const std::filesystem::path& instance_dir),
                (override));
    MOCK_METHOD(void, remove, (const std::string& name), (override));
    // False unless told otherwise, so by default no name has a record, even after restore_record:
    // the mock keeps no state between calls.
    MOCK_METHOD(bool, has_record_for, (const std::string& name), (override));
    MOCK_METHOD(void, restore_record, (const std::string& name, const VMImage& image), (override));
    MOCK_METHOD(void, prune_expired_images, (), (override));
    MOCK_METHOD(void, update_images, (const PrepareAction& prepare, const ProgressMonitor& monitor),
                (override));
    MOCK_METHOD(void, clone, (const std::string& source_name, const std::string& destination_name),
                (override));
    // Null by default; code that dereferences the host needs an action returning one that outlives
    // the call.
    MOCK_METHOD(VMImageHost*, image_host_for, (const std::string& remote_name), (const, override));
    // The extra parentheses keep the comma inside std::pair from being read by the preprocessor as
    // a separator between macro arguments.
    MOCK_METHOD((std::vector<std::pair<std::string, VMImageInfo>>), all_info_for,
                (const Query& query), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVMImageVault)
