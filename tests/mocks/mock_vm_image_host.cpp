/*
 * Gives the image host mock's tables and gmock machinery one home.
 */
#include "mocks/mock_vm_image_host.h"

namespace kestrovia::test
{
MockVMImageHost::MockVMImageHost() = default;
MockVMImageHost::~MockVMImageHost() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVMImageHost)
