#include <kestrovia/cert/ssl_cert_provider.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/memory_bio.h>
#include <kestrovia/utils/unique_fd.h>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr auto category = "ssl-cert-provider";
constexpr auto root_cert_file_name = "kestrovia_root_cert.pem";
constexpr auto client_cert_prefix = "kestrovia_cert";

constexpr auto key_mode = fs::perms::owner_read | fs::perms::owner_write; // 0600
constexpr auto written_key_mode = fs::perms::owner_read;                  // 0400
constexpr auto cert_mode = fs::perms::owner_all | fs::perms::group_read | // 0744
                           fs::perms::others_read;
constexpr int new_key_file_mode = 0600;
constexpr int new_cert_file_mode = 0644;

template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* object) const noexcept { Free(object); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using KeyUsagePtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Deleter<ASN1_STRING, ASN1_STRING_free>>;

// A step that returns a status fails below 1; one that returns an object fails without it.
void check(int status, std::string_view message)
{
    if (status < 1)
        throw std::runtime_error{fmt::format("{}, with the error code {}", message, status)};
}

template <typename T>
T* check(T* object, const char* message)
{
    if (!object)
        throw std::runtime_error{message};
    return object;
}

enum class CertKind
{
    root,
    client,
    server
};

KeyPtr make_key()
{
    KeyContextPtr context{
        check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "Failed to create EVP_PKEY_CTX")};
    check(EVP_PKEY_keygen_init(context.get()), "Failed to initialize key generation");

    char group[] = "P-256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end()};
    check(EVP_PKEY_CTX_set_params(context.get(), params), "EVP_PKEY_CTX_set_params() failed");

    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(context.get(), &key), "Failed to generate EC key");
    return KeyPtr{key};
}

void set_random_serial(X509* cert)
{
    // 20 bytes with the top bit clear: a positive serial that fits the 20 bytes allowed.
    std::array<unsigned char, 20> bytes{};
    check(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), "Failed to set random bytes\n");
    bytes[0] &= 0x7f;

    constexpr auto conversion_failed = "Failed to convert serial bytes to BIGNUM\n";
    BignumPtr number{
        check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), conversion_failed)};
    Asn1IntegerPtr serial{check(BN_to_ASN1_INTEGER(number.get(), nullptr), conversion_failed)};
    check(X509_set_serialNumber(cert, serial.get()), "Failed to set serial number!\n");
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr extension{check(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()),
                                 "Failed to create X509 extension")};
    check(X509_add_ext(cert, extension.get(), -1), "Failed to add X509 extension");
}

void add_name_entry(X509_NAME* name, const char* field, const std::string& value)
{
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

// The address bytes of an IPv4 or IPv6 literal, or nothing for a host name.
std::optional<std::string> ip_address_bytes(const std::string& name)
{
    std::array<unsigned char, sizeof(in6_addr)> bytes{};
    if (::inet_pton(AF_INET, name.c_str(), bytes.data()) == 1)
        return std::string{bytes.begin(), bytes.begin() + sizeof(in_addr)};
    if (::inet_pton(AF_INET6, name.c_str(), bytes.data()) == 1)
        return std::string{bytes.begin(), bytes.end()};
    return std::nullopt;
}

// Each name as one alternative name of the certificate: an address for an address literal, a
// host name otherwise. Made entry by entry, not from a configuration text, in which a comma or a
// "type:" in a host's name would end the name and begin another.
void add_subject_alt_names(X509* cert, const std::vector<std::string>& names)
{
    const std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>> entries{
        check(sk_GENERAL_NAME_new_null(), "Failed to allocate the alternative names")};
    for (const auto& name : names)
    {
        const auto address = ip_address_bytes(name);
        const auto& value = address ? *address : name;
        Asn1StringPtr text{check(address ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new(),
                                 "Failed to allocate an alternative name")};
        check(ASN1_STRING_set(text.get(), value.data(), static_cast<int>(value.size())),
              "Failed to set an alternative name");
        std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>> entry{
            check(GENERAL_NAME_new(), "Failed to allocate an alternative name")};
        GENERAL_NAME_set0_value(entry.get(), address ? GEN_IPADD : GEN_DNS, text.release());
        check(sk_GENERAL_NAME_push(entries.get(), entry.get()),
              "Failed to add an alternative name");
        entry.release();
    }
    check(X509_add1_ext_i2d(cert, NID_subject_alt_name, entries.get(), 0, X509V3_ADD_DEFAULT),
          "Failed to add X509 extension");
}

// Whether the certificate's alternative names hold every one of `names`.
bool names_all(X509* cert, const std::vector<std::string>& names)
{
    const std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>> entries{
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))};
    if (!entries)
        return names.empty();

    const auto named = [&entries](const std::string& name)
    {
        const auto address = ip_address_bytes(name);
        for (int i = 0; i < sk_GENERAL_NAME_num(entries.get()); ++i)
        {
            const auto* entry = sk_GENERAL_NAME_value(entries.get(), i);
            const auto* value = entry->type == GEN_DNS     ? entry->d.dNSName
                                : entry->type == GEN_IPADD ? entry->d.iPAddress
                                                           : nullptr;
            if (!value || (entry->type == GEN_IPADD) != address.has_value())
                continue;
            const std::string text{reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<std::size_t>(ASN1_STRING_length(value))};
            if (text == address.value_or(name))
                return true;
        }
        return false;
    };
    return std::all_of(names.begin(), names.end(), named);
}

// A server certificate is signed by the root (its key and certificate) and names `names`; the
// others are signed by `key`.
X509Ptr make_certificate(EVP_PKEY* key, CertKind kind, const std::string& server_name,
                         EVP_PKEY* root_key = nullptr, X509* root_cert = nullptr,
                         const std::vector<std::string>& names = {})
{
    X509Ptr cert{check(X509_new(), "Failed to allocate x509 cert structure")};
    X509_set_version(cert.get(), 2);
    set_random_serial(cert.get());

    const long validity = kind == CertKind::root     ? 315360000L // 3650 days
                          : kind == CertKind::client ? 31536000L  // 365 days
                                                     : 71280000L; // 825 days
    // Valid from a day before it is made: a host whose clock ran ahead when the certificate was
    // made (until it was synchronised, say) and is then set back must not find its certificates
    // not yet valid, which would keep every client from the daemon. The period keeps its length.
    constexpr long clock_correction = 86400L;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -clock_correction);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity - clock_correction);

    auto* subject = X509_get_subject_name(cert.get());
    add_name_entry(subject, "C", "US");
    add_name_entry(subject, "O", "Varnholt");
    add_name_entry(subject, "CN",
                   kind == CertKind::root     ? std::string{"Kestrovia Root CA"}
                   : kind == CertKind::client ? Utils::instance().generate_uuid()
                                              : server_name);
    const auto is_server = kind == CertKind::server;
    X509_set_issuer_name(cert.get(), is_server ? X509_get_subject_name(root_cert) : subject);

    check(X509_set_pubkey(cert.get(), key), "Failed to set certificate public key");

    auto* issuer = is_server ? root_cert : cert.get();
    if (is_server)
        add_subject_alt_names(cert.get(), names);
    add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), issuer, NID_authority_key_identifier,
                  is_server ? "keyid:always,issuer" : "keyid:always");
    add_extension(cert.get(), issuer, NID_basic_constraints,
                  kind == CertKind::root ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (kind != CertKind::root)
        add_extension(cert.get(), issuer, NID_ext_key_usage,
                      is_server ? "serverAuth" : "clientAuth");

    check(X509_sign(cert.get(), is_server ? root_key : key, EVP_sha256()),
          "Failed to sign certificate");
    return cert;
}

std::string key_pem(EVP_PKEY* key)
{
    MemoryBio bio;
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "Failed to export certificate in PEM format");
    return bio.as_string();
}

std::string cert_pem(X509* cert)
{
    MemoryBio bio;
    check(PEM_write_bio_X509(bio.get(), cert), "Failed to write certificate in PEM format");
    return bio.as_string();
}

void set_permissions(const fs::path& path, fs::perms mode)
{
    platform::Platform::instance().set_permissions(path, mode, false);
}

// The parents are made first; the file is opened truncated, never through a symbolic link, and a
// new file gets `new_file_mode` from the start.
std::unique_ptr<NamedFd> open_for_writing(const fs::path& path, int new_file_mode)
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    if (file_ops.create_directories(path.parent_path(), err); err)
        throw fs::filesystem_error{"create_directories", path.parent_path(), err};

    auto file = file_ops.open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, new_file_mode);
    if (file->fd < 0)
        throw FileOpenFailedException{path.string()};
    return file;
}

// A write that fails says why in the system's words (a full disk names its file system), and
// takes the file it cut short away: a half-written key or certificate is no identity, and the
// next start would only keep it aside as a damaged one.
template <typename Write>
void write_pem_file(const fs::path& path, int new_file_mode, Write&& write,
                    const std::string& failure)
{
    const auto file = open_for_writing(path, new_file_mode);
    BioPtr bio{check(BIO_new_fd(file->fd, BIO_NOCLOSE), "Failed to create BIO structure")};
    // The file BIO writes straight through: a failed write leaves its errno, which nothing
    // else set since this.
    errno = 0;
    if (write(bio.get()) < 1 || BIO_flush(bio.get()) < 1)
    {
        const auto error = errno;
        ERR_clear_error();
        std::error_code ignored;
        FileOps::instance().remove(path, ignored);
        throw std::runtime_error{fmt::format("{}: {}", failure, write_failure_reason(path, error))};
    }
}

void write_key_file(EVP_PKEY* key, const fs::path& path)
{
    // The key must never sit in a file others can read: an old file is narrowed first (or, when
    // that fails, replaced by a new one), and a new file is made 0600.
    if (FileOps::instance().exists(path) &&
        !platform::Platform::instance().set_permissions(path, key_mode, false))
        FileOps::instance().remove(path);

    write_pem_file(
        path, new_key_file_mode,
        [key](BIO* bio)
        { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
        fmt::format("Failed writing certificate private key to file '{}'", path.string()));
    set_permissions(path, written_key_mode);
}

void write_cert_file(X509* cert, const fs::path& path)
{
    write_pem_file(
        path, new_cert_file_mode, [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); },
        fmt::format("Failed writing certificate to file '{}'", path.string()));
    set_permissions(path, cert_mode);
}

std::string read_verbatim(const fs::path& path)
{
    return Utils::instance().file_contents(platform::Platform::instance().path_to_qstring(path));
}

X509Ptr load_certificate(const fs::path& path)
{
    BioPtr bio{BIO_new_file(path.c_str(), "r")};
    if (!bio)
        return nullptr;
    return X509Ptr{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
}

KeyPtr load_private_key(const fs::path& path)
{
    BioPtr bio{BIO_new_file(path.c_str(), "r")};
    if (!bio)
        return nullptr;
    KeyPtr key{PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    ERR_clear_error();
    return key;
}

bool exists_or_throw(const fs::path& path)
{
    std::error_code err;
    const auto found = FileOps::instance().exists(path, err);
    if (err && err != std::errc::no_such_file_or_directory && err != std::errc::not_a_directory &&
        err != std::errc::filename_too_long && err != std::errc::invalid_argument)
        throw fs::filesystem_error{"exists", path, err};
    return found && !err;
}

bool has_server_auth(X509* cert)
{
    KeyUsagePtr usage{static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr))};
    if (!usage)
        return false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i)
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), i)) == NID_server_auth)
            return true;
    return false;
}

bool is_signed_by(X509* cert, X509* signer)
{
    KeyPtr signer_key{check(X509_get_pubkey(signer), "Failed to get public key from certificate")};
    return X509_verify(cert, signer_key.get()) == 1;
}

bool within_validity_period(const X509* cert)
{
    int days = 0, seconds = 0;
    if (!ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), nullptr) || days < 0 ||
        seconds < 0)
        return false;
    if (!ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)))
        return false;
    return days > 0 || seconds > 0;
}

// The whole text of the regular file at `path`, read without following a link; nothing when no
// regular file stands there. A file that is there but may not be read is an error: it is somebody's
// identity still.
std::optional<std::string> read_regular_file(const fs::path& path)
{
    const auto& file_ops = FileOps::instance();
    const auto file = file_ops.open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (file->fd < 0 && errno != ENOENT && errno != ELOOP)
        throw FileOpenFailedException{path.string()};
    struct stat info
    {
    };
    if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;)
    {
        const auto count = file_ops.read(file->fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw std::runtime_error{
                fmt::format("failed to read file '{}': {}", path.string(), std::strerror(errno))};
        if (count == 0)
            return text;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

struct ClientFiles
{
    fs::path key;
    fs::path cert;
};

// The client's identity as its files hold it, when both are regular files and hold a certificate
// and the private key of that certificate; nothing otherwise.
std::optional<std::pair<std::string, std::string>> usable_client_identity(const ClientFiles& files)
{
    const auto cert_text = read_regular_file(files.cert);
    const auto key_text = cert_text ? read_regular_file(files.key) : std::nullopt;
    if (!key_text)
        return std::nullopt;

    MemoryBio cert_bio{*cert_text};
    const X509Ptr cert{PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)};
    MemoryBio key_bio{*key_text};
    const KeyPtr key{PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)};
    const bool usable = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (!usable)
        return std::nullopt;
    return std::pair{*cert_text, *key_text};
}

// A key that others may read is made its owner's alone before it is used.
void narrow_key_file(const fs::path& path)
{
    std::error_code error;
    const auto mode = FileOps::instance().symlink_status(path, error).permissions();
    constexpr auto others = fs::perms::group_all | fs::perms::others_all;
    if (error || (mode & others) == fs::perms::none)
        return;
    logging::log_warning(category,
                         "The client key `{}` could be read by others; made it the "
                         "owner's alone",
                         path.string());
    set_permissions(path, mode & fs::perms::owner_all);
}

// Both files, when one of them is missing, does not read or does not go with the other: what
// stands there is kept aside and logged, as the identity is made anew in its place.
void keep_unusable_client_files_aside(const ClientFiles& files)
{
    for (const auto* path : {&files.cert, &files.key})
        utils::move_aside_unless_regular_file(*path, category);
    const auto& file_ops = FileOps::instance();
    for (const auto* path : {&files.cert, &files.key})
        if (file_ops.exists(*path))
            logging::log_error(category,
                               "The client identity in `{}` is not a certificate and its key; "
                               "kept `{}` as `{}` and made a new identity",
                               path->parent_path().string(), path->filename().string(),
                               utils::move_corrupt_file_aside(*path).string());
}

struct ServerFiles
{
    fs::path key;
    fs::path cert;
    fs::path root_key;
    fs::path root_cert;
};

bool server_files_reusable(const ServerFiles& files, const std::vector<std::string>& names)
{
    const auto root_path = files.root_cert.string();
    const auto cert_path = files.cert.string();

    const auto root = load_certificate(files.root_cert);
    const auto cert = load_certificate(files.cert);
    if (!root || !cert)
    {
        logging::log_warning(category,
                             "Could not load either of the root (`{}`) or subordinate (`{}`) "
                             "certificates for the gRPC server",
                             root_path, cert_path);
        return false;
    }
    logging::log_debug(category,
                       "Certificates for the gRPC server (root: {}, subordinate: {}) are valid "
                       "X.509 files",
                       root_path, cert_path);

    if (!has_server_auth(cert.get()))
    {
        logging::log_warning(
            category,
            "Existing gRPC server certificate (`{}`) does not contain the correct extensions",
            cert_path);
        return false;
    }
    if (!is_signed_by(cert.get(), root.get()))
    {
        logging::log_warning(category,
                             "Existing root certificate (`{}`) is not the signer of the gRPC "
                             "server certificate (`{}`)",
                             root_path, cert_path);
        return false;
    }
    if (!within_validity_period(cert.get()))
    {
        logging::log_warning(category,
                             "Existing gRPC server certificate (`{}`) validity period is not valid",
                             cert_path);
        return false;
    }
    if (!names_all(cert.get(), names))
    {
        logging::log_warning(category,
                             "Existing gRPC server certificate (`{}`) does not name every address "
                             "the daemon listens as",
                             cert_path);
        return false;
    }
    // The server cannot start on a key that does not read or is another certificate's.
    const auto key = load_private_key(files.key);
    if (!key)
    {
        const auto kept = utils::move_corrupt_file_aside(files.key);
        logging::log_warning(category,
                             "Existing gRPC server key (`{}`) is not a private key; kept it as "
                             "`{}`",
                             files.key.string(), kept.string());
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1)
    {
        logging::log_warning(category,
                             "Existing gRPC server key (`{}`) is not the key of the gRPC server "
                             "certificate (`{}`)",
                             files.key.string(), cert_path);
        return false;
    }
    return true;
}
} // namespace

SSLCertProvider::SSLCertProvider(const fs::path& cert_dir, const std::string& server_name,
                                 const std::vector<std::string>& other_names)
    : identity{make_identity(cert_dir, server_name, other_names)}
{
}

SSLCertProvider::KeyCertificatePair
SSLCertProvider::make_identity(const fs::path& cert_dir, const std::string& server_name,
                               const std::vector<std::string>& other_names)
{
    if (server_name.empty())
        return client_identity(cert_dir);

    const ServerFiles files{
        cert_dir / (server_name + "_key.pem"), cert_dir / (server_name + ".pem"),
        cert_dir / (server_name + "_root_key.pem"),
        platform::Platform::instance().machine_data_directory() / root_cert_file_name};

    // A folder or a link where one of the files should be is kept aside, so that the files can
    // be made anew in its place.
    for (const auto* path : {&files.root_cert, &files.root_key, &files.cert, &files.key})
        utils::move_aside_unless_regular_file(*path, category);

    std::vector<std::string> names{server_name};
    for (const auto& name : other_names)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);

    if (exists_or_throw(files.root_cert) && exists_or_throw(files.key) &&
        exists_or_throw(files.cert) && server_files_reusable(files, names))
    {
        logging::log_info(category, "Re-using existing certificates for the gRPC server");
        set_permissions(files.root_cert, cert_mode);
        return {read_verbatim(files.cert), read_verbatim(files.key)};
    }

    logging::log_info(category, "Regenerating certificates for the gRPC server");
    const auto root_key = make_key();
    const auto root_cert = make_certificate(root_key.get(), CertKind::root, server_name);
    write_key_file(root_key.get(), files.root_key);
    write_cert_file(root_cert.get(), files.root_cert);

    const auto key = make_key();
    const auto cert = make_certificate(key.get(), CertKind::server, server_name, root_key.get(),
                                       root_cert.get(), names);
    write_key_file(key.get(), files.key);
    write_cert_file(cert.get(), files.cert);
    // Clients read the root certificate only: the server's own is the daemon's alone.
    set_permissions(files.cert, fs::perms::owner_read | fs::perms::owner_write);
    return {cert_pem(cert.get()), key_pem(key.get())};
}

SSLCertProvider::KeyCertificatePair SSLCertProvider::client_identity(const fs::path& cert_dir)
{
    const ClientFiles files{cert_dir / (std::string{client_cert_prefix} + "_key.pem"),
                            cert_dir / (std::string{client_cert_prefix} + ".pem")};
    const auto& file_ops = FileOps::instance();
    // Clients started at once on a fresh home must not each make an identity: the daemon would
    // trust the first caller's while another's stays on disk for every later call, and a file
    // could be read half-written. The look and the making are one step under a lock beside the
    // files (taken when the folder can be made; the files then report the rest). Clients that
    // find the identity share the lock, so that many started at once do not queue for it; only
    // its making holds it alone.
    std::error_code folder_error;
    file_ops.create_directories(cert_dir, folder_error);
    const auto lock_path = cert_dir / (std::string{client_cert_prefix} + ".flock");
    const utils::UniqueFd lock{
        folder_error ? -1 : ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    const auto warn = [&cert_dir]
    {
        logging::log_warning(category, "Could not lock the client certificate folder `{}`: {}",
                             cert_dir.string(), std::strerror(errno));
    };
    if (!folder_error && !lock)
        warn();
    const auto take = [&lock, &warn](int operation)
    {
        if (!lock)
            return;
        while (::flock(lock.get(), operation) != 0)
            if (errno != EINTR)
                return warn();
    };
    const auto found = [&files]() -> std::optional<KeyCertificatePair>
    {
        const auto identity = usable_client_identity(files);
        if (!identity)
            return std::nullopt;
        narrow_key_file(files.key);
        return KeyCertificatePair{identity->first, identity->second};
    };

    take(LOCK_SH);
    if (auto identity = found())
        return *identity;
    take(LOCK_EX);
    if (auto identity = found())
        return *identity;
    keep_unusable_client_files_aside(files);

    const auto key = make_key();
    const auto cert = make_certificate(key.get(), CertKind::client, {});
    // The key first: a client killed before the certificate is whole leaves an identity that does
    // not read, which the next one keeps aside and makes anew.
    write_key_file(key.get(), files.key);
    write_cert_file(cert.get(), files.cert);
    return {cert_pem(cert.get()), key_pem(key.get())};
}

std::string SSLCertProvider::certificate_pem() const
{
    return identity.certificate;
}

std::string SSLCertProvider::private_key_pem() const
{
    return identity.private_key;
}
} // namespace kestrovia
