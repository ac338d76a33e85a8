// A mount handler whose start and stop work are gmock methods; the base's lock and active flag
// stay real.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/mount_handler.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockMountHandler : public MountHandler
{
public:
    // "/" passes the base's check of the source folder.
    MockMountHandler();
    ~MockMountHandler() override;

    MOCK_METHOD(void, start_impl, (ReplyChannel, std::chrono::milliseconds), (override));
    MOCK_METHOD(void, stop_impl, (bool), (override));
    MOCK_METHOD(bool, is_instance_independent, (), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockMountHandler)
