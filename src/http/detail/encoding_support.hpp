#pragma once

// Pieces shared by the decoders of the text decoder: UTF-8 output and the ASCII fast path.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>

namespace quorvex::http::detail {

/// The bytes of `text` as unsigned values.
inline const unsigned char* byte_data(std::string_view text) noexcept {
    return reinterpret_cast<const unsigned char*>(text.data());
}

/// Appends the UTF-8 form of the scalar value `code_point`.
inline void append_code_point(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
        return;
    }
    char buffer[4];
    std::size_t length;
    if (code_point < 0x800) {
        buffer[0] = static_cast<char>(0xC0 | (code_point >> 6));
        length = 2;
    } else if (code_point < 0x10000) {
        buffer[0] = static_cast<char>(0xE0 | (code_point >> 12));
        buffer[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        length = 3;
    } else {
        buffer[0] = static_cast<char>(0xF0 | (code_point >> 18));
        buffer[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        length = 4;
    }
    buffer[length - 1] = static_cast<char>(0x80 | (code_point & 0x3F));
    out.append(buffer, length);
}

/// Appends U+FFFD, what every decoding error turns into.
inline void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD", 3); }

/// The position of the first byte from `position` on that is not ASCII (`size` if none).
inline std::size_t skip_ascii(const unsigned char* bytes, std::size_t position, std::size_t size) noexcept {
    // Bodies are mostly ASCII and long: a block at a time first.
#if defined(__SSE2__)
    while (size - position >= 64) {
        const auto* block = reinterpret_cast<const __m128i*>(bytes + position);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                         _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
        if (_mm_movemask_epi8(any) != 0) break;
        position += 64;
    }
#else
    while (size - position >= 32) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, bytes + position, 8);
        std::memcpy(&b, bytes + position + 8, 8);
        std::memcpy(&c, bytes + position + 16, 8);
        std::memcpy(&d, bytes + position + 24, 8);
        if (((a | b | c | d) & 0x8080808080808080ULL) != 0) break;
        position += 32;
    }
#endif
    while (size - position >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + position, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
        position += 8;
    }
    while (position < size && bytes[position] < 0x80) ++position;
    return position;
}

/// Decoders of the multi-byte encodings (encoding_cjk.cpp). GBK decodes as gb18030.
std::string decode_gb18030(std::string_view bytes);
std::string decode_big5(std::string_view bytes);
std::string decode_euc_jp(std::string_view bytes);
std::string decode_iso_2022_jp(std::string_view bytes);
std::string decode_shift_jis(std::string_view bytes);
std::string decode_euc_kr(std::string_view bytes);

}  // namespace quorvex::http::detail
