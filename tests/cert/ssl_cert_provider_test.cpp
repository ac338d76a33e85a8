#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/ssl_cert_provider.h>
#include <kestrovia/platform/utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
namespace kv = kestrovia;
using kestrovia::test::read_text;
using kestrovia::test::write_text;
namespace kt = kestrovia::test;
using kestrovia::test::file_mode;
using testing::_;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace
{
// The exit status and output of a shell command.
std::pair<int, std::string> run(const std::string& command)
{
    std::string output;
    auto* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::array<char, 4096> buffer{};
    while (const auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    return {::pclose(pipe), output};
}

struct X509Free
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

X509Ptr parse_cert(const std::string& pem)
{
    auto* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)};
    BIO_free(bio);
    return cert;
}

KeyPtr parse_key(const std::string& pem)
{
    auto* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    KeyPtr key{PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)};
    BIO_free(bio);
    return key;
}

std::string name_text(const X509_NAME* name)
{
    auto* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const auto size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string extension_text(X509* cert, int nid)
{
    const auto index = X509_get_ext_by_NID(cert, nid, -1);
    if (index < 0)
        return "";
    auto* extension = X509_get_ext(cert, index);
    auto* bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, extension, 0, 0);
    char* data = nullptr;
    const auto size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return (X509_EXTENSION_get_critical(extension) ? "critical," : "") + text;
}

long validity_seconds(const X509* cert)
{
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    return days * 86400L + seconds;
}

// A server certificate for "localhost" signed by the given root, valid from `from` to `to`
// seconds after now, with the given extended key usage.
std::string signed_server_cert(const fs::path& root_cert, const fs::path& root_key, long from,
                               long to, const char* usage = "serverAuth")
{
    const auto issuer = parse_cert(read_text(root_cert));
    const auto issuer_key = parse_key(read_text(root_key));
    KeyPtr key{EVP_EC_gen("P-256")};
    X509Ptr cert{X509_new()};
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer.get(), cert.get(), nullptr, nullptr, 0);
    auto* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_ext_key_usage, usage);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    X509_sign(cert.get(), issuer_key.get(), EVP_sha256());

    auto* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const auto size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// Records the mode each file has the moment FileOps creates it.
struct CreationModes
{
    CreationModes()
    {
        EXPECT_CALL(*file_ops, open_fd(_, _, _))
            .WillRepeatedly(
                [this](const fs::path& path, int flags, int perms)
                {
                    auto file = file_ops->FileOps::open_fd(path, flags, perms);
                    struct stat info
                    {
                    };
                    if (file->fd >= 0 && ::fstat(file->fd, &info) == 0)
                        modes[path.filename().string()] = info.st_mode & 07777;
                    return file;
                });
    }

    kt::ReplacedSingleton<kv::FileOps, kt::MockFileOps> file_ops;
    std::map<std::string, unsigned> modes;
};

struct ServerCertificates : testing::Test
{
    std::unique_ptr<kv::SSLCertProvider> make_provider(const std::string& name = "localhost")
    {
        return std::make_unique<kv::SSLCertProvider>(cert_dir, name);
    }

    kt::TempDir storage;
    kt::ScopedEnv storage_env{"KESTROVIA_STORAGE", QByteArray::fromStdString(storage.path())};
    fs::path cert_dir = storage / "data" / "certificates";
    fs::path root_cert = storage / "data" / "kestrovia_root_cert.pem";
    fs::path root_key = cert_dir / "localhost_root_key.pem";
    fs::path server_cert = cert_dir / "localhost.pem";
    fs::path server_key = cert_dir / "localhost_key.pem";
};
} // namespace

TEST_F(ServerCertificates, aNewChainVerifiesAgainstItsRoot)
{
    const auto provider = make_provider();

    for (const auto& file : {root_cert, root_key, server_cert, server_key})
        EXPECT_TRUE(fs::exists(file)) << file;
    const auto [status, output] =
        run("openssl verify -CAfile '" + root_cert.string() + "' '" + server_cert.string() + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr(": OK"));

    // What the provider hands out is what it wrote, and the key belongs to the certificate.
    EXPECT_EQ(provider->certificate_pem(), read_text(server_cert));
    const auto cert = parse_cert(provider->certificate_pem());
    const auto key = parse_key(provider->private_key_pem());
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_THAT(provider->private_key_pem(), HasSubstr("-----BEGIN PRIVATE KEY-----"));
}

// A host whose clock ran ahead when the daemon made its chain (until it was synchronised, say) and
// was then set back: clients check the chain at the earlier time, and it must hold for them.
TEST_F(ServerCertificates, aNewChainHoldsForClientsWhoseClockIsHoursBehind)
{
    const auto provider = make_provider();
    const auto now = static_cast<long>(std::time(nullptr));
    for (const long hours_behind : {1L, 14L})
    {
        SCOPED_TRACE(std::to_string(hours_behind) + " hours behind");
        const auto [status, output] =
            run("openssl verify -attime " + std::to_string(now - hours_behind * 3600) +
                " -CAfile '" + root_cert.string() + "' '" + server_cert.string() + "'");
        EXPECT_EQ(status, 0) << output;
    }
}

TEST_F(ServerCertificates, certificatesCarryTheirNamesAndExtensions)
{
    const auto provider = make_provider();
    const auto cert = parse_cert(read_text(server_cert));
    const auto root = parse_cert(read_text(root_cert));

    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(name_text(X509_get_subject_name(cert.get())), "C = US, O = Varnholt, CN = localhost");
    EXPECT_EQ(name_text(X509_get_issuer_name(cert.get())),
              "C = US, O = Varnholt, CN = Kestrovia Root CA");
    EXPECT_EQ(name_text(X509_get_subject_name(root.get())),
              name_text(X509_get_issuer_name(root.get())));
    EXPECT_EQ(extension_text(cert.get(), NID_subject_alt_name), "DNS:localhost");
    EXPECT_EQ(extension_text(cert.get(), NID_basic_constraints), "critical,CA:FALSE");
    EXPECT_EQ(extension_text(root.get(), NID_basic_constraints), "critical,CA:TRUE");
    EXPECT_EQ(extension_text(cert.get(), NID_ext_key_usage), "TLS Web Server Authentication");
    EXPECT_EQ(extension_text(root.get(), NID_ext_key_usage), "");
    EXPECT_EQ(extension_text(cert.get(), NID_key_usage), "");
    EXPECT_NE(extension_text(cert.get(), NID_authority_key_identifier), "");
    EXPECT_EQ(validity_seconds(cert.get()), 71280000L);
    EXPECT_EQ(validity_seconds(root.get()), 315360000L);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    const auto* key = X509_get0_pubkey(cert.get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
}

TEST_F(ServerCertificates, keyFilesAreOwnerOnlyFromTheirCreation)
{
    CreationModes creation;
    make_provider();

    EXPECT_EQ(creation.modes.at("localhost_key.pem") & 0077, 0u);
    EXPECT_EQ(creation.modes.at("localhost_root_key.pem") & 0077, 0u);
    EXPECT_EQ(file_mode(server_key), 0400u);
    EXPECT_EQ(file_mode(root_key), 0400u);
    // Clients read the root certificate; the server's own is the daemon's alone.
    EXPECT_EQ(file_mode(server_cert), 0600u);
    EXPECT_EQ(file_mode(root_cert), 0744u);

    // A key rewritten over a file that others could read is narrowed before it is written.
    fs::permissions(server_key, fs::perms::all);
    fs::remove(server_cert);
    creation.modes.clear();
    make_provider();
    EXPECT_EQ(creation.modes.at("localhost_key.pem") & 0077, 0u);
    EXPECT_EQ(file_mode(server_key), 0400u);
}

TEST_F(ServerCertificates, aSecondStartReusesTheFiles)
{
    const auto first = make_provider();
    const auto before = std::vector{read_text(root_cert), read_text(server_cert),
                                    read_text(server_key), read_text(root_key)};
    fs::permissions(root_cert, fs::perms::owner_read | fs::perms::owner_write);

    kt::ScopedCapturingLogger logger;
    const auto second = make_provider();
    EXPECT_EQ(second->certificate_pem(), first->certificate_pem());
    EXPECT_EQ(second->private_key_pem(), first->private_key_pem());
    EXPECT_EQ((std::vector{read_text(root_cert), read_text(server_cert), read_text(server_key),
                           read_text(root_key)}),
              before);
    EXPECT_TRUE(logger->contains(kv::logging::Level::info, "ssl-cert-provider",
                                 "Re-using existing certificates for the gRPC server"));
    EXPECT_EQ(file_mode(root_cert), 0744u);
}

// A daemon reached at several names and addresses has one certificate that names all of them,
// kept while they stay the same and made anew when they change.
TEST_F(ServerCertificates, theCertificateNamesEveryAddressOfTheServer)
{
    const std::vector<std::string> names{"127.0.0.1", "::1", "kestrel.example.invalid"};
    const auto first = std::make_unique<kv::SSLCertProvider>(cert_dir, "localhost", names);
    const auto cert = parse_cert(first->certificate_pem());
    EXPECT_EQ(extension_text(cert.get(), NID_subject_alt_name),
              "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, "
              "DNS:kestrel.example.invalid");
    EXPECT_EQ(name_text(X509_get_subject_name(cert.get())), "C = US, O = Varnholt, CN = localhost");

    kt::ScopedCapturingLogger logger;
    const auto same = std::make_unique<kv::SSLCertProvider>(cert_dir, "localhost",
                                                            std::vector{names[1], names[0]});
    EXPECT_EQ(same->certificate_pem(), first->certificate_pem()) << "the same names, in any order";

    const auto more = std::make_unique<kv::SSLCertProvider>(cert_dir, "localhost",
                                                            std::vector<std::string>{"10.1.2.3"});
    EXPECT_NE(more->certificate_pem(), first->certificate_pem());
    EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "ssl-cert-provider",
                                 "Existing gRPC server certificate (`" + server_cert.string() +
                                     "`) does not name every address the daemon listens as"));
    EXPECT_EQ(extension_text(parse_cert(more->certificate_pem()).get(), NID_subject_alt_name),
              "DNS:localhost, IP Address:10.1.2.3");
}

// A host whose name holds what a list of names is made of (a daemon listening at every address
// names the host too): each name is one name of the certificate, none adds another, and the next
// start keeps the chain.
TEST_F(ServerCertificates, aNameWithCommasOrSpacesIsOneNameOfTheCertificate)
{
    const std::vector<std::string> names{"odd,IP:192.0.2.1", "with space", "comma,"};
    const auto first = std::make_unique<kv::SSLCertProvider>(cert_dir, "localhost", names);
    EXPECT_EQ(extension_text(parse_cert(first->certificate_pem()).get(), NID_subject_alt_name),
              "DNS:localhost, DNS:odd,IP:192.0.2.1, DNS:with space, DNS:comma,");

    const auto again = std::make_unique<kv::SSLCertProvider>(cert_dir, "localhost", names);
    EXPECT_EQ(again->certificate_pem(), first->certificate_pem());
}

TEST_F(ServerCertificates, aServerCertificateThatFailsACheckMakesANewChain)
{
    struct Case
    {
        std::string description;
        std::function<std::string(const ServerCertificates&)> replacement;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"expired",
         [](const ServerCertificates& f)
         { return signed_server_cert(f.root_cert, f.root_key, -7200, -3600); },
         "validity period is not valid"},
        {"not yet valid",
         [](const ServerCertificates& f)
         { return signed_server_cert(f.root_cert, f.root_key, 3600, 7200); },
         "validity period is not valid"},
        {"for clients only",
         [](const ServerCertificates& f)
         { return signed_server_cert(f.root_cert, f.root_key, -60, 3600, "clientAuth"); },
         "does not contain the correct extensions"},
        {"signed by another root",
         [](const ServerCertificates&)
         {
             kt::TempDir other;
             kt::ScopedEnv other_storage{"KESTROVIA_STORAGE",
                                         QByteArray::fromStdString(other.path())};
             return kv::SSLCertProvider{other.path(), "localhost"}.certificate_pem();
         },
         "is not the signer of the gRPC server certificate"},
        {"unreadable", [](const ServerCertificates&) { return std::string{"no certificate"}; },
         "Could not load either of the root"},
    };

    for (const auto& test_case : cases)
    {
        SCOPED_TRACE(test_case.description);
        fs::remove_all(storage / "data");
        make_provider();
        const auto old_root = read_text(root_cert);
        write_text(server_cert, test_case.replacement(*this));

        kt::ScopedCapturingLogger logger;
        const auto provider = make_provider();
        EXPECT_TRUE(
            logger->contains(kv::logging::Level::warning, "ssl-cert-provider", test_case.warning));
        EXPECT_TRUE(logger->contains(kv::logging::Level::info, "ssl-cert-provider",
                                     "Regenerating certificates for the gRPC server"));
        EXPECT_NE(read_text(root_cert), old_root);
        EXPECT_EQ(run("openssl verify -CAfile '" + root_cert.string() + "' '" +
                      server_cert.string() + "'")
                      .first,
                  0);
    }
}

TEST_F(ServerCertificates, aRootWithoutServerFilesIsReplacedSilently)
{
    make_provider();
    fs::remove_all(cert_dir);
    kt::ScopedCapturingLogger logger;
    make_provider();
    EXPECT_TRUE(logger->messages(kv::logging::Level::warning).empty());
    EXPECT_TRUE(logger->contains(kv::logging::Level::info, "ssl-cert-provider",
                                 "Regenerating certificates for the gRPC server"));
}

TEST_F(ServerCertificates, serialNumbersArePositiveAndAtMostTwentyBytes)
{
    for (int run = 0; run < 16; ++run)
    {
        fs::remove_all(storage / "data");
        const auto cert = parse_cert(make_provider()->certificate_pem());
        const auto* serial = X509_get0_serialNumber(cert.get());
        EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
        EXPECT_LE(ASN1_STRING_length(serial), 20);
    }
}

TEST_F(ServerCertificates, filesThatCannotBeWrittenAreReported)
{
    {
        kt::ReplacedSingleton<kv::FileOps, kt::MockFileOps> file_ops;
        EXPECT_CALL(*file_ops, open_fd(_, _, _)).Times(testing::AnyNumber());
        EXPECT_CALL(*file_ops, open_fd(server_key, _, _))
            .WillOnce(
                [](const fs::path& path, int, int)
                {
                    errno = ENOSPC;
                    return std::make_unique<kv::NamedFd>(path, -1);
                });
        try
        {
            make_provider();
            FAIL() << "a key that could not be written was taken for written";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string{e.what()}, "failed to open file '" + server_key.string() +
                                                 "': No space left on device(28)");
        }
    }

    fs::remove_all(storage / "data");
    fs::create_directories(storage / "data");
    write_text(storage / "data" / "certificates", "a file where the folder goes");
    EXPECT_THROW(make_provider(), fs::filesystem_error);
}

// A folder or a link where one of the server's files should be is kept aside, and a whole chain
// is made anew in its place; the daemon is never left without an identity it can serve with.
TEST_F(ServerCertificates, whatIsNotAFileInPlaceOfAServerFileIsKeptAside)
{
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages{
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
        {"a dangling link",
         [](const fs::path& path) { fs::create_symlink("/nonexistent/key.pem", path); }},
    };
    for (const auto& file : {root_cert, root_key, server_cert, server_key})
        for (const auto& [what, damage] : damages)
        {
            SCOPED_TRACE(file.filename().string() + " replaced by " + what);
            fs::remove_all(storage / "data");
            make_provider();
            fs::remove(file);
            damage(file);
            const auto type = fs::symlink_status(file).type();

            kt::ScopedCapturingLogger logger;
            const auto provider = make_provider();
            // The root key is needed only to make a new chain, which makes a new root as well.
            if (file == root_key)
                EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
            else
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_EQ(fs::symlink_status(file.string() + ".corrupt").type(), type);
            EXPECT_TRUE(logger->contains(kv::logging::Level::error, "ssl-cert-provider",
                                         "Refusing to use " + file.string()));
            const auto cert = parse_cert(provider->certificate_pem());
            const auto key = parse_key(provider->private_key_pem());
            ASSERT_TRUE(cert && key);
            EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
            EXPECT_EQ(run("openssl verify -CAfile '" + root_cert.string() + "' '" +
                          server_cert.string() + "'")
                          .first,
                      0);
        }
}

// The server cannot start on a key that does not read or belongs to another certificate: a new
// chain is made, and a key that does not read is kept aside.
TEST_F(ServerCertificates, aServerKeyThatIsNotTheCertificatesMakesANewChain)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"garbled", "\x01\xff garbage ]", "is not a private key; kept it as"},
        {"cut in half", "", "is not a private key; kept it as"},
        {"another certificate's", "other", "is not the key of the gRPC server certificate"},
    };
    for (const auto& [what, replacement, warning] : cases)
    {
        SCOPED_TRACE(what);
        fs::remove_all(storage / "data");
        make_provider();
        const auto original = read_text(server_key);
        auto text = replacement;
        if (what == "cut in half")
            text = original.substr(0, original.size() / 2);
        if (replacement == "other")
        {
            KeyPtr other{EVP_EC_gen("P-256")};
            auto* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_PrivateKey(bio, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
            char* data = nullptr;
            const auto size = BIO_get_mem_data(bio, &data);
            text.assign(data, static_cast<std::size_t>(size));
            BIO_free(bio);
        }
        fs::permissions(server_key, fs::perms::owner_read | fs::perms::owner_write);
        write_text(server_key, text);

        kt::ScopedCapturingLogger logger;
        const auto provider = make_provider();
        EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "ssl-cert-provider", warning));
        EXPECT_TRUE(logger->contains(kv::logging::Level::info, "ssl-cert-provider",
                                     "Regenerating certificates for the gRPC server"));
        const auto cert = parse_cert(provider->certificate_pem());
        const auto key = parse_key(provider->private_key_pem());
        ASSERT_TRUE(cert && key);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        EXPECT_EQ(read_text(server_key), provider->private_key_pem());
        EXPECT_EQ(fs::exists(server_key.string() + ".corrupt"), replacement != "other");
        if (replacement != "other")
        {
            EXPECT_EQ(file_mode(fs::path{server_key.string() + ".corrupt"}) & 0077, 0u);
        }
    }
}

TEST(ClientCertificates, aNewIdentityIsSelfSignedForClients)
{
    kt::TempDir dir;
    CreationModes creation;
    const kv::SSLCertProvider provider{dir.path()};

    const auto cert = parse_cert(provider.certificate_pem());
    ASSERT_TRUE(cert);
    EXPECT_EQ(provider.certificate_pem(), read_text(dir / "kestrovia_cert.pem"));
    EXPECT_THAT(
        name_text(X509_get_subject_name(cert.get())),
        MatchesRegex("C = US, O = Varnholt, CN = "
                     "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(name_text(X509_get_subject_name(cert.get())),
              name_text(X509_get_issuer_name(cert.get())));
    EXPECT_EQ(extension_text(cert.get(), NID_ext_key_usage), "TLS Web Client Authentication");
    EXPECT_EQ(validity_seconds(cert.get()), 31536000L);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);

    // The private key is nobody else's, at creation and after.
    EXPECT_EQ(creation.modes.at("kestrovia_cert_key.pem") & 0077, 0u);
    EXPECT_EQ(file_mode(dir / "kestrovia_cert_key.pem") & 0077, 0u);
}

TEST(ClientCertificates, aUsableIdentityIsTakenAsItIsAndItsKeyKeptFromOthers)
{
    kt::TempDir dir;
    const kv::SSLCertProvider first{dir.path()};
    const auto key = dir / "kestrovia_cert_key.pem";
    fs::permissions(key, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    kt::ScopedCapturingLogger logger;
    const kv::SSLCertProvider again{dir.path()};
    EXPECT_EQ(again.certificate_pem(), first.certificate_pem());
    EXPECT_EQ(again.private_key_pem(), first.private_key_pem());
    EXPECT_EQ(file_mode(key), 0400u);
    EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "ssl-cert-provider",
                                 "could be read by others"));
    EXPECT_TRUE(logger->messages(kv::logging::Level::error).empty());
}

// Files that are not a certificate and its key would fail every call of the client as if no
// daemon ran: what stands there is kept aside, and a new identity is made in its place. Nothing
// is written through a link.
TEST(ClientCertificates, anUnusableIdentityIsKeptAsideAndMadeAnew)
{
    kt::TempDir outside;
    const auto elsewhere = outside / "elsewhere.pem";
    using Damage = std::function<void(const fs::path& cert, const fs::path& key)>;
    const auto replace = [](const fs::path& path, const std::string& text)
    {
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        write_text(path, text);
    };
    const std::vector<std::pair<std::string, Damage>> damages{
        {"a garbled key", [&](const fs::path&, const fs::path& key) { replace(key, "garbage"); }},
        {"an empty certificate", [&](const fs::path& cert, const fs::path&) { replace(cert, ""); }},
        {"a certificate cut short", [&](const fs::path& cert, const fs::path&)
         { replace(cert, read_text(cert).substr(0, 300)); }},
        {"another identity's key", [&](const fs::path&, const fs::path& key)
         { replace(key, kv::SSLCertProvider{outside / "other"}.private_key_pem()); }},
        {"a folder for the certificate", [](const fs::path& cert, const fs::path&)
         { fs::remove(cert), fs::create_directory(cert); }},
        {"a dangling link for the key", [&](const fs::path&, const fs::path& key)
         { fs::remove(key), fs::create_symlink(outside / "nowhere", key); }},
        {"a link to another file for the certificate",
         [&](const fs::path& cert, const fs::path&) {
             write_text(elsewhere, "precious"), fs::remove(cert),
                 fs::create_symlink(elsewhere, cert);
         }},
    };
    for (const auto& [what, damage] : damages)
    {
        SCOPED_TRACE(what);
        kt::TempDir dir;
        const auto cert = dir / "kestrovia_cert.pem";
        const auto key = dir / "kestrovia_cert_key.pem";
        const auto old = kv::SSLCertProvider{dir.path()}.certificate_pem();
        damage(cert, key);
        const auto damaged =
            fs::exists(fs::symlink_status(cert)) && !fs::is_regular_file(fs::symlink_status(cert))
                ? cert
                : key;

        kt::ScopedCapturingLogger logger;
        const kv::SSLCertProvider provider{dir.path()};
        const auto made = parse_cert(provider.certificate_pem());
        const auto made_key = parse_key(provider.private_key_pem());
        ASSERT_TRUE(made && made_key);
        EXPECT_EQ(X509_check_private_key(made.get(), made_key.get()), 1);
        EXPECT_NE(provider.certificate_pem(), old);
        EXPECT_EQ(read_text(cert), provider.certificate_pem());
        EXPECT_EQ(read_text(key), provider.private_key_pem());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cert)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
        EXPECT_EQ(file_mode(key), 0400u);
        EXPECT_TRUE(fs::exists(fs::symlink_status(damaged.string() + ".corrupt")));
        EXPECT_TRUE(
            logger->contains(kv::logging::Level::error, "ssl-cert-provider", dir.path().string()));
        if (fs::exists(elsewhere))
        {
            EXPECT_EQ(read_text(elsewhere), "precious");
        }
    }
}

// Only one of the two files: the identity was never made whole (a client killed while it made
// it); both are made anew.
TEST(ClientCertificates, anIdentityMadeHalfIsMadeAnew)
{
    kt::TempDir dir;
    const kv::SSLCertProvider first{dir.path()};
    fs::remove(dir / "kestrovia_cert.pem");
    const kv::SSLCertProvider renewed{dir.path()};
    EXPECT_NE(renewed.certificate_pem(), first.certificate_pem());
    EXPECT_EQ(renewed.certificate_pem(), read_text(dir / "kestrovia_cert.pem"));
    EXPECT_EQ(renewed.private_key_pem(), read_text(dir / "kestrovia_cert_key.pem"));
}

// A home without room: the failure says so, and the half-written key it leaves is no identity
// that the next client, with room again, has to keep aside as damaged.
TEST(ClientCertificates, anIdentityWithoutRoomNamesTheFullFileSystemAndLeavesNothingHalfMade)
{
    kt::TempDir dir;
    const auto small_folder = dir / "small";
    const kt::SmallFileSystem small{small_folder, "1m"};
    const auto home = small_folder / "kestrovia-client-certificate";
    kt::fill(small_folder / "filler");

    try
    {
        const kv::SSLCertProvider provider{home};
        FAIL() << "an identity was made on a full file system";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string{e.what()}, "Failed writing certificate private key to file '" +
                                             (home / "kestrovia_cert_key.pem").string() +
                                             "': no space left on " + small_folder.string());
    }
    EXPECT_FALSE(fs::exists(home / "kestrovia_cert_key.pem"));

    fs::remove(small_folder / "filler");
    kt::ScopedCapturingLogger logger;
    const kv::SSLCertProvider provider{home};
    EXPECT_EQ(read_text(home / "kestrovia_cert_key.pem"), provider.private_key_pem());
    EXPECT_FALSE(logger->contains(kv::logging::Level::error, "ssl-cert-provider", ""));
    for (const auto& entry : fs::directory_iterator{home})
        EXPECT_THAT(entry.path().string(), Not(HasSubstr(".corrupt")));
}

TEST(ClientCertificates, clientsStartedAtOnceOnAFreshHomeShareOneIdentity)
{
    kt::TempDir dir;
    const auto home = dir / "fresh" / "kestrovia-client-certificate";
    constexpr int clients = 8;
    std::vector<std::string> seen(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { seen[i] = kv::SSLCertProvider{home}.certificate_pem(); });
    for (auto& thread : threads)
        thread.join();

    const auto on_disk = read_text(home / "kestrovia_cert.pem");
    ASSERT_TRUE(parse_cert(on_disk));
    for (const auto& certificate : seen)
        EXPECT_EQ(certificate, on_disk);
}
