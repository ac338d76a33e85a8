/*
 * Gives the three StandardPaths operations defaults that call the base versions, so a test
 * replaces just the paths it cares about.
 */
#include "mocks/mock_standard_paths.h"

namespace kestrovia::test
{
MockStandardPaths::MockStandardPaths(const PrivatePass& pass) : StandardPaths{pass}
{
    // Naming the method without matchers covers all arguments, which works because the name is not
    // overloaded.
    ON_CALL(*this, locate)
        .WillByDefault([this](auto type, const auto& name, auto options)
                       { return StandardPaths::locate(type, name, options); });
    ON_CALL(*this, standard_locations)
        .WillByDefault([this](auto type) { return StandardPaths::standard_locations(type); });
    ON_CALL(*this, writable_location)
        .WillByDefault([this](auto type) { return StandardPaths::writable_location(type); });
}

MockStandardPaths::~MockStandardPaths() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockStandardPaths)
