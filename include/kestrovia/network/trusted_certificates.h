// Extra certificate authorities for every TLS connection of the process. Qt ignores OpenSSL's
// SSL_CERT_FILE, so the downloader honours it here: a test or a private installation names its
// own authority there, in addition to the system's.
#pragma once

#include <QString>

namespace kestrovia
{
// Adds every certificate of a PEM file to the authorities that new connections trust; returns
// how many were new. Throws std::runtime_error when the file holds no certificate.
int add_trusted_certificates(const QString& pem_file);

// add_trusted_certificates of $SSL_CERT_FILE when it is set and not empty; a file that cannot
// be read is logged and skipped.
void trust_certificates_from_environment();
} // namespace kestrovia
