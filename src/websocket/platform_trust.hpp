#pragma once

// The trusted roots for WebSocket TLS: the platform's store. A wheel carries its own OpenSSL, whose
// compiled-in certificate folder is the build machine's and may not exist where the wheel runs, so
// the store is found the way the distributions lay it out instead.

#include <array>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace quorvex::websocket {

/// The CA bundles of the common glibc distributions, in the order they are tried.
inline constexpr std::array<std::string_view, 5> kDistributionCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (the extracted store itself)
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine, Arch, Void
};

/// Where the roots are; an empty member names nothing.
struct TrustLocations {
    std::string file;
    std::string dir;
};

/// SSL_CERT_FILE and SSL_CERT_DIR when either is set (as OpenSSL itself reads them); otherwise the
/// first of `bundles` that is a regular file; otherwise nothing.
TrustLocations platform_trust_locations(std::span<const std::string_view> bundles = kDistributionCaBundles);

/// Loads the platform's roots into `context`. With none found, OpenSSL's compiled-in default paths.
void use_platform_trust(SSL_CTX* context);

}  // namespace quorvex::websocket
