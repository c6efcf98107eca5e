#include "datasource/debug_quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quorvex::datasource {
namespace {

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

constexpr CodeRange kEscapedRanges[] = {
#include "datasource/detail/escape_table.inc"
};

bool needs_unicode_escape(std::uint32_t code) {
    // The first range starting above code is found, so only the range before it can hold code.
    // With a range {0x7f, 0x9f} and code 0x85, prev(it) is that range and 0x85 <= 0x9f.
    const auto* it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), code,
                                      [](std::uint32_t c, const CodeRange& r) { return c < r.first; });
    return it != std::begin(kEscapedRanges) && code <= std::prev(it)->last;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

/// Decodes one UTF-8 character at `text[i]`, advancing `i`; malformed input yields U+FFFD
/// and consumes one byte.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t extra;
    std::uint32_t code;
    std::uint32_t min;
    // Leads C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF,
    // so they fall to the replacement branch.
    if (lead >= 0xC2 && lead <= 0xDF) { extra = 1; code = lead & 0x1FU; min = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { extra = 2; code = lead & 0x0FU; min = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { extra = 3; code = lead & 0x07U; min = 0x10000; }
    else { ++i; return kReplacement; }
    // A character cut off by the end of text yields U+FFFD for its lead byte alone, and the bytes
    // after it are decoded on their own.
    if (i + extra >= text.size()) { ++i; return kReplacement; }
    for (std::size_t k = 1; k <= extra; ++k) {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xC0U) != 0x80U) { ++i; return kReplacement; }
        code = (code << 6) | (b & 0x3FU);
    }
    // min rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; surrogates are rejected
    // too.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) { ++i; return kReplacement; }
    i += extra + 1;
    return code;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

void append_unicode_escape(std::string& out, std::uint32_t code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && ((code >> shift) & 0xFU) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xFU]);
    out.push_back('}');
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::uint32_t code = next_code_point(text, i);
        switch (code) {
            // i has already advanced, so continue moves straight to the next character.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (needs_unicode_escape(code)) {
            append_unicode_escape(out, code);
        } else if (code == kReplacement && i - start == 1 && static_cast<std::uint8_t>(text[start]) >= 0x80) {
            append_utf8(out, kReplacement);  // a malformed byte
        } else {
            out.append(text, start, i - start);
        }
    }
    out.push_back('"');
}

}  // namespace quorvex::datasource
