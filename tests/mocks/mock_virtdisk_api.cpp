/*
 * Hands the singleton pass to the real virtual-disk table and defines the destructor out of line.
 */
#include "mocks/mock_virtdisk_api.h"

namespace kestrovia::test
{
MockVirtDiskAPI::MockVirtDiskAPI(const Singleton<hyperv::virtdisk::VirtDiskAPI>::Pass& pass)
    : VirtDiskAPI{pass}
{
}

MockVirtDiskAPI::~MockVirtDiskAPI() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVirtDiskAPI)
