// Include in one source file of a GUI test program: a QApplication on the offscreen platform
// (no display needed) exists on the main thread while the tests run.
#pragma once

#include <QApplication>
#include <gtest/gtest.h>

#include <memory>

namespace kestrovia::test
{
class GuiApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        if (!QCoreApplication::instance())
            application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { application.reset(); }

private:
    inline static int argc = 1;
    inline static char name[] = "kestrovia-gui-tests";
    inline static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

inline ::testing::Environment* const gui_application_environment =
    ::testing::AddGlobalTestEnvironment(new GuiApplicationEnvironment);
} // namespace kestrovia::test
