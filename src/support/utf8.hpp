#pragma once

// Well-formed UTF-8 (RFC 3629): no overlong forms, no encoded surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace quorvex::utf8 {

/// Length (2 to 4) of the well-formed multi-byte sequence at `bytes`, of which `available` bytes
/// may be read, or 0 when there is none (a stray continuation byte, a bad lead byte, a truncated
/// or overlong sequence, a surrogate, a code point above U+10FFFF). `bytes[0]` must be >= 0x80.
inline std::size_t sequence_length(const unsigned char* bytes, std::size_t available) noexcept {
    const unsigned char lead = bytes[0];
    auto continuation = [&](std::size_t index, unsigned char low, unsigned char high) {
        return index < available && bytes[index] >= low && bytes[index] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte's range excludes overlong forms (E0) and the surrogates (ED).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // Excludes overlong forms (F0) and code points above U+10FFFF (F4).
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

/// Offset of the first byte that does not start a well-formed sequence, or npos.
inline std::size_t find_invalid(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(bytes + i, text.size() - i);
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

/// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF, not a surrogate) at `out`;
/// returns the position after it.
inline char* encode(char* out, char32_t code_point) noexcept {
    if (code_point < 0x80) {
        *out++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code_point >> 6));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code_point >> 12));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code_point >> 18));
        *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

}  // namespace quorvex::utf8
