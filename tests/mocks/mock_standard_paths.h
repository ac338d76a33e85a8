// A StandardPaths whose operations are gmock methods that, by default, answer as Qt does.
#pragma once

#include <kestrovia/utils/standard_paths.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockStandardPaths : public StandardPaths
{
public:
    explicit MockStandardPaths(const PrivatePass& pass) : StandardPaths{pass}
    {
        ON_CALL(*this, locate)
            .WillByDefault([this](auto type, const auto& name, auto options)
                           { return StandardPaths::locate(type, name, options); });
        ON_CALL(*this, standard_locations)
            .WillByDefault([this](auto type) { return StandardPaths::standard_locations(type); });
        ON_CALL(*this, writable_location)
            .WillByDefault([this](auto type) { return StandardPaths::writable_location(type); });
    }

    MOCK_METHOD(QString, locate, (LocationType, const QString&, LocateOptions), (const, override));
    MOCK_METHOD(QStringList, standard_locations, (LocationType), (const, override));
    MOCK_METHOD(QString, writable_location, (LocationType), (const, override));
};
} // namespace kestrovia::test
