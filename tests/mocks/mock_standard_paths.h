// A StandardPaths whose operations are gmock methods that, by default, answer as Qt does.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/utils/standard_paths.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockStandardPaths : public StandardPaths
{
public:
    explicit MockStandardPaths(const PrivatePass& pass);
    ~MockStandardPaths() override;

    MOCK_METHOD(QString, locate, (LocationType, const QString&, LocateOptions), (const, override));
    MOCK_METHOD(QStringList, standard_locations, (LocationType), (const, override));
    MOCK_METHOD(QString, writable_location, (LocationType), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockStandardPaths)
