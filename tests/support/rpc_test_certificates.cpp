/*
 * Builds short-lived X.509 certificates and their P-256 keys with OpenSSL, entirely in memory, and
 * hands them out as PEM text. An authority object keeps one key and a self-signed root; issuing
 * draws a fresh subject key, signs a certificate for it with the root's key and turns both into
 * PEM. Self-signed identities take the same path through make_certificate with no issuer. OpenSSL
 * objects are held by owning pointers, so a failed step can leave through fail(), which throws,
 * without leaking them.
 */
#include "support/rpc_test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <stdexcept>

namespace kestrovia::test
{
namespace
{
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

[[noreturn]] void fail(const std::string& what)
{
    // This text stays when OpenSSL reports failure but its error queue is empty, where
    // ERR_get_error returns 0.
    char reason[256] = "unknown error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
    // Only the oldest entry is reported. Entries left in this thread's queue would show up as the
    // cause of a later, unrelated failure.
    ERR_clear_error();
    throw std::runtime_error("test certificates: " + what + ": " + reason);
}

Key make_key()
{
    // P-256 keys take microseconds, where RSA keys would slow every fixture down.
    Key key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    if (!key)
        fail("cannot generate a key");
    return key;
}

enum class Kind
{
    authority,
    server,
    client
};

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical flag
// and the rest is the extension's content.
void add_extension(X509* certificate, X509V3_CTX& context, int nid, const char* value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        fail(std::string{"cannot make extension "} + value);
    // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added,
    // and before fail() can throw. The -1 appends it after those already present.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (!added)
        fail(std::string{"cannot add extension "} + value);
}

// Issued by `issuer` (with `issuer_key`), or self-signed when `issuer` is null.
Certificate make_certificate(EVP_PKEY* subject_key, const std::string& common_name, Kind kind,
                             X509* issuer, EVP_PKEY* issuer_key)
{
    Certificate certificate{X509_new(), &X509_free};
    if (!certificate)
        fail("cannot allocate a certificate");
    X509* cert = certificate.get();

    std::int64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        fail("cannot draw a serial number");
    // Clearing the sign bit, then setting the lowest bit below, keeps the serial positive and
    // never zero: a draw of 0 becomes 1, and a draw of -2 becomes INT64_MAX.
    serial &= INT64_MAX;
    // Validity starts an hour in the past, so a slightly different clock does not reject the
    // certificate as not yet valid, and ends seven days from now.
    if (!X509_set_version(cert, X509_VERSION_3) ||
        !ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial | 1) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600) ||
        !X509_set_pubkey(cert, subject_key))
        fail("cannot fill the certificate");

    // This points into the certificate, which keeps ownership: entries are added in place and
    // nothing is freed here. Both must be in before the issuer name is set, because a self-signed
    // certificate copies its own subject as issuer.
    X509_NAME* subject = X509_get_subject_name(cert);
    const auto* text = reinterpret_cast<const unsigned char*>(common_name.c_str());
    if (!X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("kestrovia tests"), -1,
                                    -1, 0) ||
        !X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, text, -1, -1, 0) ||
        !X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject))
        fail("cannot set the names");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // A self-signed certificate is its own issuer here too.
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    switch (kind)
    {
    case Kind::authority:
        add_extension(cert, context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Kind::server:
        add_extension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, context, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, context, NID_ext_key_usage, "serverAuth");
        // Host name checks go by these entries rather than the common name. "localhost" is always
        // among them, so a server issued under another name still passes a check for "localhost".
        add_extension(cert, context, NID_subject_alt_name,
                      ("DNS:localhost,DNS:" + common_name).c_str());
        break;
    case Kind::client:
        add_extension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, context, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, context, NID_ext_key_usage, "clientAuth");
        break;
    }

    // Signing comes last because the signature covers the names, validity, key and extensions set
    // above; a later change would invalidate it. Without an issuer key the subject's own key
    // signs.
    if (!X509_sign(cert, issuer_key ? issuer_key : subject_key, EVP_sha256()))
        fail("cannot sign the certificate");
    return certificate;
}

std::string read_all(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied out before the caller's BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* certificate)
{
    Bio bio{BIO_new(BIO_s_mem()), &BIO_free};
    if (!bio || !PEM_write_bio_X509(bio.get(), certificate))
        fail("cannot write a certificate");
    return read_all(bio.get());
}

std::string private_key_pem(EVP_PKEY* key)
{
    Bio bio{BIO_new(BIO_s_mem()), &BIO_free};
    // No cipher and no passphrase: the key is written unencrypted, so it can be loaded without a
    // prompt.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write a private key");
    return read_all(bio.get());
}
} // namespace

// The initialisers run in declaration order and build on each other: the key signs the
// certificate, and the certificate is then written as PEM. Reordering the members would read one
// that is not built yet.
struct TestCertificateAuthority::Impl
{
    Key key = make_key();
    Certificate certificate =
        make_certificate(key.get(), "kestrovia test authority", Kind::authority, nullptr, nullptr);
    std::string root_pem = certificate_pem(certificate.get());

    TlsIdentity issue(const std::string& common_name, Kind kind) const
    {
        const Key subject_key = make_key();
        const Certificate issued =
            make_certificate(subject_key.get(), common_name, kind, certificate.get(), key.get());
        return {certificate_pem(issued.get()), private_key_pem(subject_key.get())};
    }
};

TestCertificateAuthority::TestCertificateAuthority() : impl{std::make_unique<Impl>()} {}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the
// whole type to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::root_pem() const noexcept
{
    return impl->root_pem;
}

TlsIdentity TestCertificateAuthority::issue_server(const std::string& common_name) const
{
    return impl->issue(common_name, Kind::server);
}

TlsIdentity TestCertificateAuthority::issue_client(const std::string& common_name) const
{
    return impl->issue(common_name, Kind::client);
}

TlsIdentity TestCertificateAuthority::self_signed(const std::string& common_name)
{
    const Key key = make_key();
    // The client kind gives it CA:FALSE and the clientAuth usage. With both issuer arguments null,
    // it names itself as issuer and is signed by its own key.
    const Certificate certificate =
        make_certificate(key.get(), common_name, Kind::client, nullptr, nullptr);
    return {certificate_pem(certificate.get()), private_key_pem(key.get())};
}
} // namespace kestrovia::test
