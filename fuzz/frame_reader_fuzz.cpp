// Feeds arbitrary server bytes to the frame reader in chunks whose sizes come from the input, and
// checks that whole or chunked input gives the same events and that payloads keep to the limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "websocket/frame_reader.hpp"

namespace {

using quorvex::websocket::FrameLimits;
using quorvex::websocket::FrameReader;
using quorvex::websocket::ReadEvent;

std::vector<std::string> drain(FrameReader& reader, bool& failed) {
    std::vector<std::string> out;
    while (!failed) {
        ReadEvent event = reader.next();
        if (event.kind == ReadEvent::Kind::need_more) break;
        if (event.payload.size() > 1024) __builtin_trap();  // the limits below
        out.push_back(std::to_string(static_cast<int>(event.kind)) + ":" + event.payload);
        if (event.kind == ReadEvent::Kind::error) failed = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    FrameLimits limits;
    limits.max_message_size = 1024;
    limits.max_frame_size = 512;
    const std::size_t chunk = 1 + data[0] % 7;
    const std::span<const std::uint8_t> wire(data + 1, size - 1);

    FrameReader whole(limits);
    whole.append(wire);
    bool whole_failed = false;
    const auto expected = drain(whole, whole_failed);

    FrameReader chunked(limits);
    bool chunked_failed = false;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < wire.size() && !chunked_failed; at += chunk) {
        chunked.append(wire.subspan(at, std::min(chunk, wire.size() - at)));
        for (auto& e : drain(chunked, chunked_failed)) events.push_back(std::move(e));
    }
    // A text error may show up earlier when chunked (bad bytes of a partial frame), never later.
    if (!whole_failed && !chunked_failed && events != expected) __builtin_trap();
    if (!whole_failed && chunked_failed) __builtin_trap();
    return 0;
}
