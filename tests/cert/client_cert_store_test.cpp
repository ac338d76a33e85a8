#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/client_cert_store.h>
#include <kestrovia/cert/ssl_cert_provider.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace kv = kestrovia;
using kestrovia::test::read_text;
namespace kt = kestrovia::test;
using testing::_;
using testing::A;
using testing::Return;

namespace
{
// A fresh client certificate, as a client makes for itself.
std::string client_cert()
{
    kt::TempDir dir;
    return kv::SSLCertProvider{dir.path()}.certificate_pem();
}

struct ClientCertStoreTest : testing::Test
{
    QString data_dir() const { return QString::fromStdString(dir.path().string()); }

    kt::ScopedCapturingLogger logger;
    kt::TempDir dir;
    fs::path store_file = dir / "authenticated-certs" / "kestrovia_client_certs.pem";
    std::string first = client_cert();
    std::string second = client_cert();
};
} // namespace

TEST_F(ClientCertStoreTest, aFreshStoreIsEmptyAndWritesNothing)
{
    kv::ClientCertStore store{data_dir()};
    EXPECT_TRUE(fs::is_directory(dir / "authenticated-certs"));
    EXPECT_TRUE(store.is_empty());
    EXPECT_EQ(store.certificate_chain_pem(), "");
    EXPECT_FALSE(fs::exists(store_file));
    EXPECT_FALSE(store.verify_certificate(first));
}

TEST_F(ClientCertStoreTest, certificatesAreKeptInOrderOnceEach)
{
    {
        kv::ClientCertStore store{data_dir()};
        store.add_certificate(first);
        store.add_certificate(first);
        EXPECT_EQ(read_text(store_file), first);
        store.add_certificate(second);
        EXPECT_EQ(read_text(store_file), first + second);
        EXPECT_EQ(store.certificate_chain_pem(), first + second);
        EXPECT_FALSE(store.is_empty());
    }

    kv::ClientCertStore reloaded{data_dir()};
    EXPECT_TRUE(reloaded.verify_certificate(first));
    EXPECT_TRUE(reloaded.verify_certificate(second));
    EXPECT_FALSE(reloaded.verify_certificate(client_cert()));
    EXPECT_FALSE(reloaded.verify_certificate("garbage"));

    EXPECT_TRUE(
        logger->contains(kv::logging::Level::trace, "client cert store",
                         "Loading client certs from " + (dir / "authenticated-certs").string()));
    EXPECT_TRUE(
        logger->contains(kv::logging::Level::trace, "client cert store", "Adding cert:\n" + first));
    EXPECT_TRUE(logger->contains(kv::logging::Level::trace, "client cert store",
                                 "Verifying cert:\ngarbage"));
    EXPECT_TRUE(logger->messages(kv::logging::Level::warning).empty());
    EXPECT_TRUE(logger->messages(kv::logging::Level::error).empty());
}

TEST_F(ClientCertStoreTest, certificatesAreStoredInTheirStandardForm)
{
    kv::ClientCertStore store{data_dir()};
    // Another line-break convention and text around the block.
    auto offered = first;
    for (auto at = offered.find('\n'); at != std::string::npos; at = offered.find('\n', at + 2))
        offered.replace(at, 1, "\r\n");
    store.add_certificate("subject: someone\n" + offered + "trailing words\n");
    EXPECT_EQ(read_text(store_file), first);
    EXPECT_TRUE(store.verify_certificate(first));

    // What is no certificate in the file is passed over at load.
    std::ofstream{store_file, std::ios::binary} << first << "noise between\n" << second;
    kv::ClientCertStore reloaded{data_dir()};
    EXPECT_TRUE(reloaded.verify_certificate(first));
    EXPECT_TRUE(reloaded.verify_certificate(second));
}

TEST_F(ClientCertStoreTest, failuresChangeNothing)
{
    kv::ClientCertStore store{data_dir()};
    store.add_certificate(first);

    try
    {
        store.add_certificate("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
        FAIL() << "accepted a broken certificate";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "invalid certificate data");
    }

    {
        kt::ReplacedSingleton<kv::FileOps, kt::MockFileOps> file_ops;
        EXPECT_CALL(*file_ops, commit(_)).WillOnce(Return(false));
        try
        {
            store.add_certificate(second);
            FAIL() << "a failed commit was taken for success";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "failed to write certificate");
        }
        EXPECT_CALL(*file_ops, open(A<QFileDevice&>(), _)).WillOnce(Return(false));
        try
        {
            store.add_certificate(second);
            FAIL() << "a failed open was taken for success";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "failed to create file to store certificate");
        }
    }
    EXPECT_EQ(read_text(store_file), first);
    EXPECT_FALSE(store.verify_certificate(second));
}

TEST_F(ClientCertStoreTest, concurrentAdditionsAreAllKept)
{
    std::vector<std::string> certs;
    for (int i = 0; i < 8; ++i)
        certs.push_back(client_cert());

    kv::ClientCertStore store{data_dir()};
    std::vector<std::thread> threads;
    for (const auto& cert : certs)
        threads.emplace_back(
            [&store, &cert]
            {
                store.add_certificate(cert);
                EXPECT_TRUE(store.verify_certificate(cert));
            });
    for (auto& thread : threads)
        thread.join();

    kv::ClientCertStore reloaded{data_dir()};
    for (const auto& cert : certs)
        EXPECT_TRUE(reloaded.verify_certificate(cert));
    EXPECT_EQ(reloaded.certificate_chain_pem().size(),
              [&certs]
              {
                  std::size_t total = 0;
                  for (const auto& cert : certs)
                      total += cert.size();
                  return total;
              }());
}

// What cannot be the store (a folder, a link, text without a certificate) is kept aside: the
// store starts empty, as without a file, and the next addition writes a file of its own.
TEST_F(ClientCertStoreTest, whatIsNotAStoreIsKeptAsideAndTheStoreStartsEmpty)
{
    const std::vector<std::pair<std::string, std::function<void()>>> damages{
        {"a folder", [this] { fs::create_directories(store_file); }},
        {"a dangling link", [this] { fs::create_symlink("/nonexistent/certs.pem", store_file); }},
        {"a link to a store elsewhere",
         [this]
         {
             std::ofstream{dir / "elsewhere.pem"} << first;
             fs::create_symlink(dir / "elsewhere.pem", store_file);
         }},
        {"garbled", [this] { std::ofstream{store_file} << "\x01\xff garbage ]"; }},
    };
    for (const auto& [what, damage] : damages)
    {
        SCOPED_TRACE(what);
        fs::remove_all(dir / "authenticated-certs");
        fs::create_directories(dir / "authenticated-certs");
        damage();
        const auto type = fs::symlink_status(store_file).type();

        kv::ClientCertStore store{data_dir()};
        EXPECT_TRUE(store.is_empty());
        EXPECT_EQ(fs::symlink_status(store_file.string() + ".corrupt").type(), type);
        store.add_certificate(second);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store_file)));
        EXPECT_EQ(read_text(store_file), second);
        EXPECT_TRUE(kv::ClientCertStore{data_dir()}.verify_certificate(second));
    }
    EXPECT_EQ(read_text(dir / "elsewhere.pem"), first);
}
