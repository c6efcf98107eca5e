/*
 * Builds unmasked frames for scripted peers to send: the first byte joins FIN, any extra_bits (set
 * by the caller and not checked) and the opcode; the length follows in the shortest form, which is
 * one byte below 126, 126 plus a 16-bit big-endian length up to 0xFFFF, or 127 plus a 64-bit
 * big-endian length. For example, a final text frame with 300 bytes starts 0x81, 126, 0x01, 0x2C.
 * close_frame puts the code first as two big-endian bytes, so code 1000 becomes 0x03 0xE8, and the
 * reason follows.
 */
#pragma once

// Frames as a server writes them (never masked), for the tests' scripted peers.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::websocket::test {

inline std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, std::uint8_t extra_bits = 0) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | extra_bits | opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

inline std::string text_frame(std::string_view text, bool fin = true) { return server_frame(0x1, text, fin); }
inline std::string binary_frame(std::string_view bytes, bool fin = true) { return server_frame(0x2, bytes, fin); }
inline std::string continuation_frame(std::string_view bytes, bool fin) { return server_frame(0x0, bytes, fin); }
inline std::string ping_frame(std::string_view payload) { return server_frame(0x9, payload); }
inline std::string pong_frame(std::string_view payload) { return server_frame(0xA, payload); }
inline std::string close_frame(std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload.append(reason);
    return server_frame(0x8, payload);
}
inline std::string empty_close_frame() { return server_frame(0x8, ""); }

}  // namespace quorvex::websocket::test
