/*
 * Defines the defaulted constructor and destructor; gmock's own false answers due_for_display.
 */
#include "mocks/mock_update_prompt.h"

namespace kestrovia::test
{
MockUpdatePrompt::MockUpdatePrompt() = default;
MockUpdatePrompt::~MockUpdatePrompt() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockUpdatePrompt)
