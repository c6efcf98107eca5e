#pragma once

// Byte-level helpers of the URL parser: UTF-8 decoding with U+FFFD replacement (the Encoding
// Standard's decoder), percent-encode sets and percent-encoding / decoding.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::http::detail {

/// True when text is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// text with every ill-formed sequence replaced by U+FFFD, maximal subpart by maximal subpart.
std::string utf8_sanitize(std::string_view text);

/// The code points of text; ill-formed sequences become U+FFFD.
std::u32string utf8_decode(std::string_view text);

void utf8_append(std::string& out, char32_t cp);

/// A set of bytes to percent-encode. Every set used here contains all bytes from 0x7F up, so
/// percent-encoding UTF-8 byte by byte equals UTF-8 percent-encoding code point by code point.
class PercentEncodeSet {
public:
    constexpr bool contains(unsigned char byte) const noexcept { return (bits_[byte >> 6] >> (byte & 63)) & 1U; }

    constexpr PercentEncodeSet with(std::string_view bytes) const noexcept {
        PercentEncodeSet copy = *this;
        for (char c : bytes) copy.add(static_cast<unsigned char>(c));
        return copy;
    }

    static constexpr PercentEncodeSet c0_control() noexcept {
        PercentEncodeSet set;
        for (unsigned b = 0; b < 0x20; ++b) set.add(static_cast<unsigned char>(b));
        for (unsigned b = 0x7F; b < 0x100; ++b) set.add(static_cast<unsigned char>(b));
        return set;
    }

private:
    constexpr void add(unsigned char byte) noexcept { bits_[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
    std::array<std::uint64_t, 4> bits_{};
};

inline constexpr PercentEncodeSet kC0ControlSet = PercentEncodeSet::c0_control();
inline constexpr PercentEncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr PercentEncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr PercentEncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr PercentEncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");

/// Appends byte to out, as "%XX" (upper-case hex) when set contains it.
inline void percent_encode_byte(std::string& out, unsigned char byte, const PercentEncodeSet& set) {
    if (!set.contains(byte)) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
}

inline void percent_encode(std::string& out, std::string_view bytes, const PercentEncodeSet& set) {
    for (char c : bytes) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

/// "%XX" with two hex digits becomes the byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr int hex_value(char c) noexcept {
    return is_ascii_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

}  // namespace quorvex::http::detail
