/*
 * Gives the image vault mock's tables and gmock machinery one home.
 */
#include "mocks/mock_vm_image_vault.h"

namespace kestrovia::test
{
MockVMImageVault::MockVMImageVault() = default;
MockVMImageVault::~MockVMImageVault() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVMImageVault)
