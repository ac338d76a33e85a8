/*
 * Hands the pass to the base registry and sets no default answer for look-ups.
 */
#include "mocks/mock_settings.h"

namespace kestrovia::test
{
MockSettings::MockSettings(const PrivatePass& pass) : Settings{pass} {}

MockSettings::~MockSettings() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockSettings)
