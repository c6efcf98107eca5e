#include "http/zstd_stream.hpp"

#include <zstd.h>

#include <algorithm>

namespace quorvex::http {

struct ZstdStream::Context {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(dctx); }
};

ZstdStream::ZstdStream() : context_(std::make_unique<Context>()) {}
ZstdStream::~ZstdStream() = default;

bool ZstdStream::feed(std::string_view input, std::string& out) {
    if (context_->dctx == nullptr) return false;
    const std::size_t chunk = ZSTD_DStreamOutSize();
    if (!sized_) {
        // A frame that declares its size is decoded into one allocation made up front (with room
        // for the decoder's last output block): growing by doubling would hold the body twice.
        sized_ = true;
        const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
        if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
            out.reserve(out.size() + static_cast<std::size_t>(std::min<unsigned long long>(declared, kMaxReservation)) + chunk);
        }
    }
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    while (true) {
        const std::size_t old_size = out.size();
        out.resize(old_size + chunk);
        ZSTD_outBuffer buffer{out.data() + old_size, chunk, 0};
        const std::size_t result = ZSTD_decompressStream(context_->dctx, &buffer, &in);
        out.resize(old_size + buffer.pos);
        if (ZSTD_isError(result)) return false;
        at_frame_end_ = result == 0;
        // Done once the input is used up and the decoder holds nothing back: it no longer fills
        // whole buffers, or it says the frame is complete. Another call after a frame that ended
        // exactly at the end of a buffer would start reading the next frame and lose that state.
        if (in.pos == in.size && (buffer.pos < chunk || at_frame_end_)) return true;
    }
}

}  // namespace quorvex::http
