#include "websocket/platform_trust.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <cstdlib>

namespace quorvex::websocket {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

TrustLocations platform_trust_locations(std::span<const std::string_view> bundles) {
    TrustLocations found{environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR")};
    if (!found.file.empty() || !found.dir.empty()) return found;
    for (std::string_view bundle : bundles) {
        std::string path(bundle);
        if (is_regular_file(path)) return {std::move(path), {}};
    }
    return {};
}

void use_platform_trust(SSL_CTX* context) {
    const TrustLocations roots = platform_trust_locations();
    if (roots.file.empty() && roots.dir.empty()) {
        SSL_CTX_set_default_verify_paths(context);
        return;
    }
    // A location that cannot be read leaves the store without those roots: the handshake then
    // fails with the verification error, which names the cause.
    SSL_CTX_load_verify_locations(context, roots.file.empty() ? nullptr : roots.file.c_str(),
                                  roots.dir.empty() ? nullptr : roots.dir.c_str());
}

}  // namespace quorvex::websocket
