/*
 * Keeps the list of client certificates that have been accepted, in memory and in one PEM file
 * under the data directory. The constructor fills the list from the file; an addition rewrites the
 * whole file and then extends the list, and a check compares against the list alone. Certificates
 * are matched by their DER bytes and stored as PEM text. After construction one mutex covers both
 * list and file, so the two change together as seen by other threads.
 */
#include <kestrovia/cert/client_cert_store.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/memory_bio.h>

#include <QFile>
#include <QSaveFile>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "client cert store";
constexpr auto store_file_name = "kestrovia_client_certs.pem";

struct X509Free
{
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string der_of(X509* cert)
{
    // With a null buffer, i2d_X509 allocates the output itself, so it has to be released with
    // OPENSSL_free once copied.
    unsigned char* buffer = nullptr;
    const auto length = i2d_X509(cert, &buffer);
    if (length < 0)
        return {};
    std::string der(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

// Encodes the parsed certificate afresh, so text that surrounded it in the input does not reach
// the store file.
std::string pem_of(X509* cert)
{
    MemoryBio bio;
    PEM_write_bio_X509(bio.get(), cert);
    return bio.as_string();
}

// Every certificate in the text, in order; whatever lies between, or a block that does not decode,
// is skipped.
template <typename Certificate>
std::vector<Certificate> parse_certificates(const std::string& text, std::size_t limit)
{
    // `limit` counts certificates, not blocks: for a damaged block followed by A and B, a limit of
    // 1 fails once, reads A and stops before B.
    std::vector<Certificate> certs;
    MemoryBio bio{text};
    while (certs.size() < limit)
    {
        // The reason read below must come from this read, not from an older error left in the
        // thread's queue.
        ERR_clear_error();
        X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
        if (cert)
        {
            certs.push_back({der_of(cert.get()), pem_of(cert.get())});
            continue;
        }
        // "No start line" means that no further block follows. Another reason means that a block
        // was found but did not decode, and reading goes on behind it unless the text has ended.
        const auto reason = ERR_GET_REASON(ERR_peek_last_error());
        if (reason == PEM_R_NO_START_LINE || BIO_eof(bio.get()))
            break;
    }
    // The search normally ends on an error, which must not stay queued for the next OpenSSL caller
    // on this thread.
    ERR_clear_error();
    return certs;
}
} // namespace

ClientCertStore::ClientCertStore(const QString& data_dir)
    : cert_dir{Utils::instance().make_directory(
          QDir{data_dir}, QStringLiteral("authenticated-certs"), std::filesystem::perms::none)}
{
    // A folder or a link in the store's place is kept aside by the read, and the store starts
    // empty as if the file were missing; so does a file that holds text but no certificate,
    // which the next addition would otherwise overwrite.
    const auto path = platform::Platform::instance().qstring_to_path(store_file_path());
    std::optional<std::string> text;
    try
    {
        text = FileOps::instance().try_read_file(path);
    }
    catch (const std::exception& e)
    {
        logging::log_warning(category, "Cannot read {}: {}", path.string(), e.what());
    }
    // The cast gives the largest size_t, so the file is read to its end.
    if (text)
        authenticated_certs = parse_certificates<Certificate>(*text, static_cast<std::size_t>(-1));
    // A file that is empty or only white space has nothing worth keeping and stays where it is.
    if (text && authenticated_certs.empty() &&
        !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isspace(c); }))
        logging::log_error(category, "{} holds no certificate; kept it as {}", path.string(),
                           utils::move_corrupt_file_aside(path).string());
    logging::log_trace(category, "Loading client certs from {}", cert_dir.path().toStdString());
}

QString ClientCertStore::store_file_path() const
{
    return cert_dir.filePath(QString::fromLatin1(store_file_name));
}

void ClientCertStore::add_certificate(const std::string& pem_cert)
{
    // Held until the list is extended, so that two additions cannot each write a file without the
    // other's certificate.
    std::lock_guard lock{mutex};
    logging::log_trace(category, "Adding cert:\n{}", pem_cert);

    // Only the first certificate in the text is added, even when a chain is passed.
    auto parsed = parse_certificates<Certificate>(pem_cert, 1);
    if (parsed.empty())
        throw std::runtime_error{"invalid certificate data"};
    auto& cert = parsed.front();
    // A known certificate counts as success and leaves the file untouched, even if its PEM text is
    // wrapped differently.
    if (std::any_of(authenticated_certs.begin(), authenticated_certs.end(),
                    [&cert](const Certificate& known) { return known.der == cert.der; }))
        return;

    const auto& file_ops = FileOps::instance();
    // The save file would write through a link planted where the store should be.
    std::error_code error;
    if (std::filesystem::is_symlink(file_ops.symlink_status(
            platform::Platform::instance().qstring_to_path(store_file_path()), error)))
    {
        logging::log_error(category, "Refusing to write {}: it is a symbolic link",
                           store_file_path().toStdString());
        throw std::runtime_error{"failed to write certificate"};
    }
    // QSaveFile writes to a temporary file and replaces the store on commit, so an exception
    // before that leaves the old contents in place.
    QSaveFile file{store_file_path()};
    if (!file_ops.open(file, QIODevice::WriteOnly))
        throw std::runtime_error{"failed to create file to store certificate"};
    for (const auto& known : authenticated_certs)
        file_ops.write(file, QByteArray::fromStdString(known.pem));
    file_ops.write(file, QByteArray::fromStdString(cert.pem));
    // The writes above go unchecked because QSaveFile remembers a failed one and then refuses to
    // commit.
    if (!file_ops.commit(file))
        throw std::runtime_error{"failed to write certificate"};

    // Only now: the list never holds a certificate that the file lacks.
    authenticated_certs.push_back(std::move(cert));
}

// Returns the file's text rather than the list's, and an empty string while no file exists.
std::string ClientCertStore::certificate_chain_pem() const
{
    std::lock_guard lock{mutex};
    const auto path = store_file_path();
    return QFile::exists(path) ? Utils::instance().file_contents(path) : std::string{};
}

bool ClientCertStore::verify_certificate(const std::string& pem_cert)
{
    std::lock_guard lock{mutex};
    logging::log_trace(category, "Verifying cert:\n{}", pem_cert);

    // Text without a certificate gives false here, where an addition throws.
    const auto parsed = parse_certificates<Certificate>(pem_cert, 1);
    if (parsed.empty())
        return false;
    return std::any_of(authenticated_certs.begin(), authenticated_certs.end(),
                       [&parsed](const Certificate& known)
                       { return known.der == parsed.front().der; });
}

bool ClientCertStore::is_empty()
{
    // Even this short read needs the lock, as an addition on another thread may be growing the
    // list.
    std::lock_guard lock{mutex};
    return authenticated_certs.empty();
}
} // namespace kestrovia
