/*
 * Provides the byte-level pieces of the protocol. A UTF-8 automaton with a packed state serves
 * both the incremental validator and the lossy converter. The frame-header parser reports whether
 * more bytes are needed, returns a header, or reports a violation against the limits. Client
 * frames are encoded and then masked in place. Close payloads are packed and parsed, and
 * parse_close_payload checks the reason with is_valid_utf8.
 */
#include "websocket/frame.hpp"

#include <cstring>

namespace quorvex::websocket {
namespace {

// This cannot collide with a packed state, whose top byte is always zero because high is at most
// 0xBF.
constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;

/// The validator's state packs the continuation bytes still expected and the allowed range of the
/// next one: need | low << 8 | high << 16. Zero means "between characters".
constexpr std::uint32_t pack(std::uint32_t need, std::uint32_t low, std::uint32_t high) {
    // Example: pack(2, 0xA0, 0xBF) is 0x00BFA002, meaning two more bytes are expected and the next
    // must lie in A0..BF.
    return need | (low << 8) | (high << 16);
}

/// One step of the UTF-8 automaton (RFC 3629's table of well-formed sequences).
constexpr std::uint32_t step(std::uint32_t state, std::uint8_t byte) {
    // As a first byte, C0, C1, F5..FF and any continuation byte 80..BF all fall through to
    // kInvalid.
    if (state == 0) {
        if (byte < 0x80) return 0;
        if (byte >= 0xC2 && byte <= 0xDF) return pack(1, 0x80, 0xBF);
        // The narrowed ranges after E0, ED, F0 and F4 reject overlong forms, UTF-16 surrogates and
        // code points above U+10FFFF. For example, E0 followed by 80 fails because 80 is below A0.
        if (byte == 0xE0) return pack(2, 0xA0, 0xBF);
        if (byte == 0xED) return pack(2, 0x80, 0x9F);
        if (byte >= 0xE1 && byte <= 0xEF) return pack(2, 0x80, 0xBF);
        if (byte == 0xF0) return pack(3, 0x90, 0xBF);
        if (byte >= 0xF1 && byte <= 0xF3) return pack(3, 0x80, 0xBF);
        if (byte == 0xF4) return pack(3, 0x80, 0x8F);
        return kInvalid;
    }
    const std::uint32_t need = state & 0xFF;
    const std::uint32_t low = (state >> 8) & 0xFF;
    const std::uint32_t high = (state >> 16) & 0xFF;
    if (byte < low || byte > high) return kInvalid;
    // Example: é is C3 A9. C3 gives pack(1, 0x80, 0xBF); A9 is in range and need is 1, so the
    // state returns to 0. After the first continuation byte, later ones always get the full 80..BF
    // range.
    return need == 1 ? 0 : pack(need - 1, 0x80, 0xBF);
}

// Accepts 1000..1003, 1007..1014 and 3000..4999; 1004..1006, 1015..2999, anything below 1000 and
// anything from 5000 up are refused.
bool is_valid_close_code(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

}  // namespace

HeaderParse parse_frame_header(std::span<const std::uint8_t> bytes, const FrameLimits& limits) {
    HeaderParse result;
    // Fewer than two bytes gives need_more with no error.
    if (bytes.size() < 2) return result;
    const std::uint8_t first = bytes[0];
    const std::uint8_t second = bytes[1];
    FrameHeader& header = result.header;
    header.fin = (first & 0x80) != 0;
    header.masked = (second & 0x80) != 0;
    const auto fail = [&](ClientError error) {
        result.status = HeaderParse::Status::error;
        result.error = std::move(error);
        return result;
    };
    if ((first & 0x70) != 0) return fail(ClientError::protocol("Reserved bits are non-zero"));
    const std::uint8_t opcode = first & 0x0F;
    switch (opcode) {
        case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA: break;
        default:
            // Unknown opcodes 3..7 are reported as data frame types and B..F as control frame
            // types.
            return fail(ClientError::protocol(std::string(opcode < 0x8 ? "Unknown data frame type " : "Unknown control frame type ") +
                                              std::to_string(opcode)));
    }
    header.opcode = static_cast<Opcode>(opcode);
    if (header.masked) return fail(ClientError::protocol("Received a masked frame from the server"));

    std::size_t length_bytes = 0;
    std::uint64_t length = second & 0x7F;
    if (length == 126) length_bytes = 2;
    if (length == 127) length_bytes = 8;
    // These checks use only the 7-bit length, so a control frame claiming 126 or 127 fails here
    // before its extended length bytes arrive.
    if (is_control(header.opcode)) {
        if (!header.fin) return fail(ClientError::protocol("Fragmented control frame"));
        if (length > 125) return fail(ClientError::protocol("Control frame too big (payload must be 125 bytes or less)"));
    }
    // A length field of 126 needs 4 header bytes and 127 needs 10; until they arrive the result
    // stays need_more.
    if (bytes.size() < 2 + length_bytes) return result;
    if (length_bytes > 0) {
        length = 0;
        // The extended length is big-endian: 7E followed by 01 00 gives a length of 256 and a
        // header_length of 4.
        for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | bytes[2 + i];
        if (length_bytes == 8 && (length >> 63) != 0) return fail(ClientError::protocol("Invalid frame length"));
    }
    // The frame limit is checked from the header alone, before any payload has arrived.
    if (length > limits.max_frame_size) {
        return fail(ClientError::capacity("Message too long: " + std::to_string(length) + " > " +
                                          std::to_string(limits.max_frame_size)));
    }
    header.payload_length = length;
    header.header_length = 2 + length_bytes;
    result.status = HeaderParse::Status::header;
    return result;
}

void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::size_t offset) noexcept {
    std::size_t i = 0;
    // Word at a time once aligned with the mask's phase.
    while (i < data.size() && ((offset + i) & 3) != 0) {
        data[i] ^= mask[(offset + i) & 3];
        ++i;
    }
    std::uint32_t word_mask;
    // Copying the mask bytes in memory order pairs byte j of each 8-byte chunk with mask[j & 3],
    // whatever the endianness.
    std::memcpy(&word_mask, mask.data(), 4);
    const std::uint64_t wide = (static_cast<std::uint64_t>(word_mask) << 32) | word_mask;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data.data() + i, 8);
        chunk ^= wide;
        std::memcpy(data.data() + i, &chunk, 8);
    }
    // The tail shorter than 8 bytes is masked byte by byte.
    for (; i < data.size(); ++i) data[i] ^= mask[(offset + i) & 3];
}

void encode_frame(std::string& out, Opcode opcode, std::string_view payload, std::uint32_t mask_key, bool fin) {
    const std::size_t start = out.size();
    // The header is at most 14 bytes: 2 for the opcode and short length, 8 for the longest
    // extended length and 4 for the mask.
    std::uint8_t head[14];
    std::size_t n = 0;
    head[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    const std::uint64_t length = payload.size();
    // Each length byte form has 0x80, the mask bit, set. Up to 125 bytes fit the short form, up to
    // 65535 use 126 plus 2 bytes, and larger payloads use 127 plus 8 bytes, all big-endian.
    if (length < 126) {
        head[n++] = static_cast<std::uint8_t>(0x80 | length);
    } else if (length <= 0xFFFF) {
        head[n++] = 0x80 | 126;
        head[n++] = static_cast<std::uint8_t>(length >> 8);
        head[n++] = static_cast<std::uint8_t>(length);
    } else {
        head[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<std::uint8_t>(length >> shift);
    }
    std::array<std::uint8_t, 4> mask{};
    // The key's most significant byte becomes mask[0]: 0x11223344 gives 11 22 33 44.
    for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(mask_key >> (8 * (3 - i)));
    std::memcpy(head + n, mask.data(), 4);
    n += 4;
    out.append(reinterpret_cast<const char*>(head), n);
    out.append(payload);
    // The body pointer is taken after both appends, because they may reallocate out; masking then
    // happens in place from mask position 0.
    auto* body = reinterpret_cast<std::uint8_t*>(out.data() + start + n);
    apply_mask(std::span<std::uint8_t>(body, payload.size()), mask);
}

CloseParse parse_close_payload(std::string_view payload) {
    CloseParse result;
    // An empty payload is a close with no code, so neither frame nor error is set.
    if (payload.empty()) return result;
    if (payload.size() == 1) {
        result.error = ClientError::protocol("Invalid close frame: a 1-byte payload");
        return result;
    }
    // The code is read big-endian: bytes 03 E8 give 1000.
    const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
    if (!is_valid_close_code(code)) {
        result.error = ClientError::protocol("Invalid close code " + std::to_string(code));
        return result;
    }
    const std::string_view reason = payload.substr(2);
    if (!is_valid_utf8(reason)) {
        result.error = ClientError::utf8();
        return result;
    }
    result.frame = CloseFrame{code, std::string(reason)};
    return result;
}

std::string close_payload(const std::optional<CloseFrame>& frame) {
    std::string out;
    // No frame gives an empty payload; a given code is written without validation.
    if (!frame) return out;
    out.push_back(static_cast<char>(frame->code >> 8));
    out.push_back(static_cast<char>(frame->code & 0xFF));
    out += frame->reason;
    return out;
}

bool Utf8Validator::feed(std::string_view chunk) noexcept {
    // A failure is sticky: once one has been seen, later chunks are not examined.
    if (state_ == kInvalid) return false;
    std::uint32_t state = state_;
    std::size_t i = 0;
    const std::size_t size = chunk.size();
    while (i < size) {
        // The fast path runs only between characters, where all-ASCII words leave the state at 0.
        // A word with any high bit set stops it, and that word is then stepped byte by byte.
        if (state == 0) {
            // ASCII runs, 32 and then eight bytes at a time.
            while (i + 32 <= size) {
                std::uint64_t words[4];
                std::memcpy(words, chunk.data() + i, 32);
                if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
                i += 32;
            }
            while (i + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, chunk.data() + i, 8);
                if ((word & 0x8080808080808080ull) != 0) break;
                i += 8;
            }
            if (i == size) break;
        }
        state = step(state, static_cast<std::uint8_t>(chunk[i]));
        if (state == kInvalid) break;
        ++i;
    }
    // A chunk that ends mid-character stores the partial state, so the next chunk continues the
    // same character.
    state_ = state;
    return state != kInvalid;
}

bool is_valid_utf8(std::string_view text) noexcept {
    Utf8Validator validator;
    // complete() rejects text that ends inside a character.
    return validator.feed(text) && validator.complete();
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::uint32_t state = 0;
    std::size_t start = 0;  // first byte of the character being read
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint32_t next = step(state, static_cast<std::uint8_t>(bytes[i]));
        // Example: C3 41 emits one replacement for the incomplete C3, then 41 is read again as a
        // lead byte and kept, giving the replacement followed by A.
        if (next == kInvalid) {
            out += "\xEF\xBF\xBD";
            // A bad continuation byte may start the next character; a bad lead byte is dropped.
            if (state == 0) ++i;
            state = 0;
            start = i;
            continue;
        }
        ++i;
        state = next;
        if (state == 0) {
            // Only complete characters are copied, so the bytes of a sequence that later fails are
            // never emitted.
            out.append(bytes.substr(start, i - start));
            start = i;
        }
    }
    // Input that ends inside a character gets one final replacement.
    if (state != 0) out += "\xEF\xBF\xBD";
    return out;
}

}  // namespace quorvex::websocket
