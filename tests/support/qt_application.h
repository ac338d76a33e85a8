// Include in one source file of a test program whose code needs Qt's event machinery (network
// replies, timers): a QCoreApplication exists on the main thread while the tests run.
#pragma once

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>

namespace kestrovia::test
{
class QtApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!QCoreApplication::instance())
            application = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { application.reset(); }

private:
    inline static int argc = 1;
    inline static char name[] = "kestrovia-tests";
    inline static char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> application;
};

inline ::testing::Environment* const qt_application_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);
} // namespace kestrovia::test
