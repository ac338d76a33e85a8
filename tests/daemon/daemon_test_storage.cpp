/*
 * Keeps one temporary folder for the whole test run, made by a global test environment before the
 * first test and removed after the last. The accessor dereferences the environment's pointer, so
 * it may be called only between the two.
 */
#include "daemon_test_storage.h"

#include "support/qt_application.h"
#include "support/temp_dir.h"

#include <QtGlobal>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
class StorageEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        dir = std::make_unique<TempDir>();
        qputenv("KESTROVIA_STORAGE", QByteArray::fromStdString(dir->path().string()));
    }
    void TearDown() override
    {
        qunsetenv("KESTROVIA_STORAGE");
        dir.reset();
    }

    std::unique_ptr<TempDir> dir;
};

// Registered during static initialisation, before the tests run; GoogleTest owns the object and
// deletes it.
StorageEnvironment* const storage_environment =
    static_cast<StorageEnvironment*>(::testing::AddGlobalTestEnvironment(new StorageEnvironment));
} // namespace

const std::filesystem::path& daemon_test_storage()
{
    return storage_environment->dir->path();
}

void clear_daemon_test_storage()
{
    for (const auto& entry : std::filesystem::directory_iterator{daemon_test_storage()})
        std::filesystem::remove_all(entry.path());
}
} // namespace kestrovia::test
