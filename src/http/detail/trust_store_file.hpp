#pragma once

// The trusted roots as a file that libcurl can name. A root store handed over as a blob is copied
// into every transfer's TLS settings and parsed again for every connection; a file path is loaded
// once and cached with the multi handle. The file lives in memory (memfd) and is never on disk.

#include <optional>
#include <string>
#include <string_view>

namespace quorvex::http::detail {

class TrustStoreFile {
public:
    /// Writes `pem` to an in-memory file; path() is empty when that is not possible.
    explicit TrustStoreFile(std::string_view pem);
    ~TrustStoreFile();
    TrustStoreFile(const TrustStoreFile&) = delete;
    TrustStoreFile& operator=(const TrustStoreFile&) = delete;

    /// "/proc/self/fd/<n>", or empty.
    const std::string& path() const noexcept { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace quorvex::http::detail
