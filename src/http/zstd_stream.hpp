#pragma once

// Streaming zstd decompression of a response body as it arrives.

#include <cstddef>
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

    /// The most reserved up front for a declared size; beyond it `out` grows as data arrives.
    static constexpr std::size_t kMaxReservation = std::size_t{1} << 30;

    /// True when the data fed so far ends at a frame boundary (a complete stream).
    bool finished() const noexcept { return at_frame_end_; }

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool at_frame_end_ = true;
    bool sized_ = false;  ///< the declared size was looked for (in the first input)
};

}  // namespace quorvex::http
