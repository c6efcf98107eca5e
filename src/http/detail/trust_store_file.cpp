/*
 * Copies a PEM root store into an anonymous in-memory file and names it by its /proc path; the
 * descriptor stays open until destruction so that path keeps working.
 */
#include "http/detail/trust_store_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace quorvex::http::detail {

TrustStoreFile::TrustStoreFile(std::string_view pem) {
    const int fd = ::memfd_create("quorvex-trust-store", MFD_CLOEXEC);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < pem.size()) {
        const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
        // A failed or zero-length write drops the file, so fd_ stays -1 and path() stays empty.
        if (n <= 0) {
            ::close(fd);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    fd_ = fd;
    path_ = "/proc/self/fd/" + std::to_string(fd);
    if (::access(path_.c_str(), R_OK) != 0) path_.clear();  // no /proc: the caller falls back
}

TrustStoreFile::~TrustStoreFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvex::http::detail
