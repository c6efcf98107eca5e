#include "http/zstd_stream.hpp"

#include <zstd.h>

namespace quorvex::http {

struct ZstdStream::Context {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(dctx); }
};

ZstdStream::ZstdStream() : context_(std::make_unique<Context>()) {}
ZstdStream::~ZstdStream() = default;

bool ZstdStream::feed(std::string_view input, std::string& out) {
    if (context_->dctx == nullptr) return false;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const std::size_t chunk = ZSTD_DStreamOutSize();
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
