/*
 * Runs install_client_certificate() with the storage and user data directories redirected into a
 * temporary directory, then reads back what it left on disk. The fixture sets up both redirections
 * before a test body runs, so the bodies need only call the function. One test begins with an
 * empty store and expects a new identity that the store accepts; the other fills the store first
 * and expects its file unchanged and no identity written.
 */
#include "daemon_install.h"
#include "mocks/mock_standard_paths.h"
#include "support/replaced_singleton.h"
#include "support/rpc_test_certificates.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/client_cert_store.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
using testing::Return;

// A file that cannot be opened reads as an empty string, so a test that needs the file has to
// check for emptiness.
std::string read(const fs::path& path)
{
    std::ifstream file{path};
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

class DaemonInstallTest : public testing::Test
{
protected:
    DaemonInstallTest()
    {
        ON_CALL(*paths, writable_location(QStandardPaths::GenericDataLocation))
            .WillByDefault(Return(QString::fromStdString((dir / "user-data").string())));
    }

    QString data_directory() const
    {
        return QString::fromStdString((dir / "storage" / "data").string());
    }
    fs::path identity() const { return dir / "user-data" / "kestrovia-client-certificate"; }

    // Declared first because the initializer of storage reads it; members are destroyed in reverse
    // order, so the directory outlasts the redirections into it.
    test::TempDir dir;
    test::ScopedEnv storage{"KESTROVIA_STORAGE",
                            QByteArray::fromStdString((dir / "storage").string())};
    test::ReplacedSingleton<StandardPaths, test::MockStandardPaths> paths;
};

TEST_F(DaemonInstallTest, theInstallingUsersNewIdentityIsTrustedByAnEmptyStore)
{
    install_client_certificate();

    const auto certificate = read(identity() / "kestrovia_cert.pem");
    ASSERT_FALSE(certificate.empty());
    EXPECT_FALSE(read(identity() / "kestrovia_cert_key.pem").empty());
    ClientCertStore store{data_directory()};
    EXPECT_TRUE(store.verify_certificate(certificate));
}

TEST_F(DaemonInstallTest, aStoreThatTrustsAnyoneIsLeftAlone)
{
    {
        // The inner scope ends this store before its file is read and the installation runs.
        ClientCertStore store{data_directory()};
        store.add_certificate(
            test::TestCertificateAuthority::self_signed("someone").certificate_pem);
    }
    const auto store_file =
        dir / "storage" / "data" / "authenticated-certs" / "kestrovia_client_certs.pem";
    const auto before = read(store_file);

    install_client_certificate();

    EXPECT_EQ(read(store_file), before);
    EXPECT_FALSE(fs::exists(identity()));
}
} // namespace
} // namespace kestrovia
