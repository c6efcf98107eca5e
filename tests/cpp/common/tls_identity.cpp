/*
 * Builds a small certificate chain for TLS tests entirely in memory with OpenSSL: make_identity
 * creates a P-256 key and a self-signed CA, then a second key whose certificate that CA signs, and
 * returns the CA, server certificate and server key as PEM text. make_certificate serves both
 * steps; a null issuer selects the CA profile and a non-null issuer the server profile.
 * test_identity builds one such identity per process and hands out the same one each time, while
 * every make_identity call yields a CA unrelated to any other. Any OpenSSL failure becomes a
 * std::runtime_error.
 */
#include "tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <random>
#include <stdexcept>

namespace quorvex::test {
namespace {

// The text names the failed step; for an extension it is that extension's configuration string.
[[noreturn]] void openssl_failed(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

EVP_PKEY* make_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) openssl_failed("key generation");
    return key;
}

// The extension is appended at the end of the certificate's list (position -1).
void add_extension(X509* cert, X509V3_CTX& context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) openssl_failed(value);
    X509_EXTENSION_free(extension);
}

/// A certificate for `key`, self-signed when `issuer` is null.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    if (cert == nullptr) openssl_failed("X509_new");
    X509_set_version(cert, X509_VERSION_3);
    std::random_device random;
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), (std::uint64_t{random()} << 24) | random());
    // The validity window runs from one hour (3600 s) before now to one day (86400 s) after now,
    // so a certificate is already valid the moment it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvex tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which is what makes it self-signed.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX context;
    // The issuer certificate here is where the authority key identifier is read from; the CA's own
    // subject key identifier, added just below, is what "keyid:always" later copies into the
    // server certificate.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    add_extension(cert, context, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_extension(cert, context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, context, NID_authority_key_identifier, "keyid:always");
        add_extension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, context, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, context, NID_ext_key_usage, "serverAuth");
        // The subject alternative names match the addresses the tests connect to, localhost and
        // 127.0.0.1.
        add_extension(cert, context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // A CA passes no issuer key and so signs with its own; a server certificate is signed with the
    // CA's key.
    if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) openssl_failed("X509_sign");
    return cert;
}

// Takes ownership of the BIO and frees it; a read that fails or finds nothing gives an empty
// string.
std::string drain(BIO* bio) {
    std::string text(BIO_ctrl_pending(bio), '\0');
    const int read = BIO_read(bio, text.data(), static_cast<int>(text.size()));
    text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    BIO_free(bio);
    return text;
}

std::string certificate_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
}

}  // namespace

// The CA has to exist before the server certificate, whose issuer name and signature come from it;
// the PEM text is taken before any object is freed.
TlsIdentity make_identity() {
    EVP_PKEY* ca_key = make_key();
    X509* ca = make_certificate(ca_key, "quorvex test CA", nullptr, nullptr);
    EVP_PKEY* server_key = make_key();
    X509* server = make_certificate(server_key, "localhost", ca, ca_key);
    TlsIdentity identity{certificate_pem(ca), certificate_pem(server), key_pem(server_key)};
    X509_free(server);
    EVP_PKEY_free(server_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return identity;
}

// A function-local static is initialised once even with concurrent callers, so every test shares
// one CA; if make_identity throws, the next call tries again.
const TlsIdentity& test_identity() {
    static const TlsIdentity identity = make_identity();
    return identity;
}

}  // namespace quorvex::test
