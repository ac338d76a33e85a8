// An update prompt whose decisions are gmock methods; by default no notice is ever due.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/update/update_prompt.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockUpdatePrompt : public UpdatePrompt
{
public:
    MockUpdatePrompt();
    ~MockUpdatePrompt() override;

    MOCK_METHOD(bool, due_for_display, (), (override));
    MOCK_METHOD(void, fill_update_info, (UpdateInfo&), (override));
    MOCK_METHOD(void, fill_update_info_if_due, (UpdateInfo&), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockUpdatePrompt)
