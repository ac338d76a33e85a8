// A settings registry whose look-up is a gmock method; install it for one test with
// ReplacedSingleton<Settings, MockSettings>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/settings/settings.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockSettings : public Settings
{
public:
    explicit MockSettings(const PrivatePass& pass);
    ~MockSettings() override;

    MOCK_METHOD(QString, get, (const QString& key), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockSettings)
