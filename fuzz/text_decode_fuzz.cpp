// Fuzzes the text decoder: every encoding's decoder and the whole body rule must turn any bytes
// into well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
//
// Input: byte 0 picks the encoding, the rest is decoded. For the body rule, byte 1 (if any) gives
// how many of the following bytes form the Content-Type value; the remainder is the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/text_decoder.hpp"

namespace {

using quorvex::http::Encoding;

constexpr unsigned kEncodingCount = static_cast<unsigned>(Encoding::x_user_defined) + 1;

bool is_well_formed_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t code_point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code_point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code_point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code_point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (byte & 0x3F);
        }
        const std::uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code_point < shortest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

void check(const std::string& text) {
    if (!is_well_formed_utf8(text)) __builtin_trap();
    // Well-formed UTF-8 goes through the UTF-8 decoder unchanged.
    if (quorvex::http::decode(Encoding::utf_8, text) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto encoding = static_cast<Encoding>(data[0] % kEncodingCount);
    const std::string_view bytes = input.substr(1);
    check(quorvex::http::decode(encoding, bytes));

    if (size >= 2) {
        const std::string_view rest = input.substr(2);
        const std::string_view content_type = rest.substr(0, data[1] % 64);
        const std::string_view body = rest.substr(content_type.size());
        check(quorvex::http::decode_body(content_type, body));
        check(quorvex::http::decode_body(std::nullopt, body));
        if (const auto charset = quorvex::http::charset_from_content_type(content_type)) {
            (void)quorvex::http::encoding_for_label(*charset);
        }
    }
    return 0;
}
