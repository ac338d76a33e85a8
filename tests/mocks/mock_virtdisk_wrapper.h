// The virtual-disk wrapper with every operation answered by the test.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockVirtDiskWrapper : public hyperv::virtdisk::VirtDiskWrapper
{
public:
    ~MockVirtDiskWrapper() override;

    using VirtDiskWrapper::VirtDiskWrapper;
    using OperationResult = hyperv::OperationResult;
    using Path = std::filesystem::path;

    // No default result is set. An unstubbed call returns a default-constructed OperationResult if
    // the type allows it and otherwise fails, so state the result in the test.
    MOCK_METHOD(OperationResult, create_virtual_disk,
                (const hyperv::virtdisk::CreateVirtualDiskParameters&), (const, override));
    MOCK_METHOD(OperationResult, resize_virtual_disk, (const Path&, std::uint64_t),
                (const, override));
    MOCK_METHOD(OperationResult, merge_virtual_disk_into_parent, (const Path&), (const, override));
    // Both arguments have the same type, so swapped paths still compile; match each by value to
    // catch that.
    MOCK_METHOD(OperationResult, reparent_virtual_disk, (const Path&, const Path&),
                (const, override));
    // The details leave through the reference, so a successful stub also fills argument 1, for
    // instance with SetArgReferee<1>.
    MOCK_METHOD(OperationResult, get_virtual_disk_info,
                (const Path&, hyperv::virtdisk::VirtualDiskInfo&), (const, override));
    // The chain is likewise delivered through argument 1, not through the result.
    MOCK_METHOD(OperationResult, list_virtual_disk_chain,
                (const Path&, std::vector<Path>&, std::optional<std::size_t>), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVirtDiskWrapper)
