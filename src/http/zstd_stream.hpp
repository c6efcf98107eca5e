#pragma once

// Streaming zstd decompression of a response body as it arrives.

#include <memory>
#include <string>
#include <string_view>

namespace quorvex::http {

class ZstdStream {
public:
    ZstdStream();
    ~ZstdStream();
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;

    /// Decompresses `input`, appending to `out`; false on corrupt data.
    bool feed(std::string_view input, std::string& out);

    /// True when the data fed so far ends at a frame boundary (a complete stream).
    bool finished() const noexcept { return at_frame_end_; }

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool at_frame_end_ = true;
};

}  // namespace quorvex::http
