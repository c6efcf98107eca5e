/*
 * Converts between UTF-8 bytes and code points for the URL parser, and percent-decodes text. A
 * private decoder follows the Encoding Standard. It hands each code point, or U+FFFD for each
 * maximal ill-formed subpart, to a callback. utf8_sanitize re-encodes those code points through
 * utf8_append, and utf8_decode collects them. is_valid_utf8 applies the same lead-byte and
 * continuation bounds, but it stops at the first fault instead of replacing it.
 */
#include "http/detail/url_text.hpp"

namespace quorvex::http::detail {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The Encoding Standard's UTF-8 decoder: calls emit for each code point, U+FFFD for each
// maximal ill-formed subpart.
template <class Emit>
void decode_utf8(std::string_view text, Emit&& emit) {
    // State carried between bytes: the code point built so far, how many continuation bytes the
    // lead asks for and how many have been seen, and the range the next continuation byte must
    // fall in.
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (needed == 0) {
            if (byte < 0x80) {
                emit(char32_t{byte});
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                cp = byte & 0x1FU;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // Only the first continuation byte gets narrowed bounds, and they reset to 80..BF
                // once it is accepted. After E0 it must be A0 or more and after ED at most 9F.
                // After F0 it must be 90 or more and after F4 at most 8F. This rules out overlong
                // forms, surrogates and values above U+10FFFF.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                cp = byte & 0x0FU;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                cp = byte & 0x07U;
            } else {
                // Bytes 80-C1 and F5-FF can never start a sequence, so each one becomes a U+FFFD
                // on its own.
                emit(kReplacement);
            }
            continue;
        }
        // A byte outside the expected range ends the sequence. The bytes taken so far make one
        // U+FFFD, and the offending byte is read again as a possible lead. For E2 82 41 the output
        // is U+FFFD then 'A'.
        if (byte < lower || byte > upper) {
            cp = 0;
            needed = 0;
            seen = 0;
            lower = 0x80;
            upper = 0xBF;
            emit(kReplacement);
            --i;  // this byte starts afresh
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (byte & 0x3FU);
        if (++seen == needed) {
            emit(cp);
            cp = 0;
            needed = 0;
            seen = 0;
        }
    }
    // Input that ends inside a sequence yields one last U+FFFD for the incomplete tail.
    if (needed != 0) emit(kReplacement);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        int needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed = 2;
            if (byte == 0xE0) lower = 0xA0;
            if (byte == 0xED) upper = 0x9F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed = 3;
            if (byte == 0xF0) lower = 0x90;
            if (byte == 0xF4) upper = 0x8F;
        } else {
            return false;
        }
        // Each continuation byte must exist and lie in range, and only the first one uses the
        // narrowed bounds. A lone trailing C3 fails the existence check.
        for (int k = 1; k <= needed; ++k) {
            if (i + static_cast<std::size_t>(k) >= text.size()) return false;
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if (next < lower || next > upper) return false;
            lower = 0x80;
            upper = 0xBF;
        }
        i += static_cast<std::size_t>(needed) + 1;
    }
    return true;
}

std::string utf8_sanitize(std::string_view text) {
    std::string out;
    // The slack allows for growth, since a single invalid byte becomes the three bytes of U+FFFD.
    out.reserve(text.size() + 8);
    decode_utf8(text, [&out](char32_t cp) { utf8_append(out, cp); });
    return out;
}

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    decode_utf8(text, [&out](char32_t cp) { out.push_back(cp); });
    return out;
}

// Writes cp in the UTF-8 form its range calls for; the value itself is not checked. For U+00E9:
// 0xC0 | (0xE9 >> 6) gives C3, then 0x80 | 0x29 gives A9.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded, and i + 2 < size ensures both digits
        // exist. "%41" gives "A", while a "%4" at the end or "%zG" is copied as it is. The decoded
        // bytes are not checked as UTF-8.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace quorvex::http::detail
