#include "http/zstd_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvex::http {
namespace {

/// A zstd frame holding `content` in raw blocks of at most 128 KiB, without a content size.
std::string raw_frame(const std::string& content) {
    std::string frame("\x28\xB5\x2F\xFD", 4);
    frame += '\x00';  // no content size, no checksum, a window descriptor follows
    frame += '\x58';  // a 2 MiB window
    constexpr std::size_t kMaxBlock = 128 * 1024;
    std::size_t at = 0;
    do {
        const std::size_t size = std::min(kMaxBlock, content.size() - at);
        const bool last = at + size == content.size();
        const auto header = static_cast<std::uint32_t>((last ? 1u : 0u) | (size << 3));  // raw block
        for (const int shift : {0, 8, 16}) frame += static_cast<char>((header >> shift) & 0xFFu);
        frame.append(content, at, size);
        at += size;
    } while (at < content.size());
    return frame;
}

TEST(ZstdStream, FrameEndsAtEveryOutputSize) {
    // Decoded sizes at and next to whole multiples of the decoder's output block.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{131'071}, std::size_t{131'072},
                                   std::size_t{131'073}, std::size_t{262'144}, std::size_t{393'216}}) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        const std::string frame = raw_frame(content);
        for (const std::size_t piece : {frame.size(), std::size_t{4096}, std::size_t{1}}) {
            if (piece == 1 && size > 131'073) continue;  // byte by byte is slow and adds nothing here
            ZstdStream stream;
            std::string out;
            for (std::size_t at = 0; at < frame.size(); at += piece) {
                ASSERT_TRUE(stream.feed(std::string_view(frame).substr(at, piece), out)) << size << " in pieces of " << piece;
            }
            EXPECT_TRUE(stream.finished()) << size << " in pieces of " << piece;
            EXPECT_EQ(out, content) << size << " in pieces of " << piece;
        }
    }
}

TEST(ZstdStream, CutOffFrameIsNotFinished) {
    const std::string frame = raw_frame(std::string(131'072, 'x'));
    ZstdStream stream;
    std::string out;
    ASSERT_TRUE(stream.feed(std::string_view(frame).substr(0, frame.size() - 1), out));
    EXPECT_FALSE(stream.finished());
}

}  // namespace
}  // namespace quorvex::http
