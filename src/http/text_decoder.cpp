/*
 * Turns a response body into UTF-8 text by the Encoding Standard's decoders. body_encoding chooses
 * the encoding. It takes the charset parameter of the Content-Type, parsed as a MIME type and
 * looked up among the encoding labels, and a byte order mark overrides it. decode then dispatches
 * to the UTF-8, UTF-16, table-driven single-byte and x-user-defined decoders here, or to the
 * multi-byte decoders in detail, each writing U+FFFD for an error. The rvalue decode_body returns
 * the caller's buffer itself when it already is valid UTF-8.
 */
#include "http/text_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "http/detail/encoding_support.hpp"
#include "http/detail/encoding_tables.hpp"
#include "http/request_checks.hpp"

namespace quorvex::http {
namespace {

using detail::append_code_point;
using detail::append_replacement;
using detail::byte_data;
using detail::skip_ascii;

// Indexed by the Encoding value, so the entries must follow the enum's order. The size ties the
// last entry to x_user_defined.
constexpr std::array<std::string_view, static_cast<std::size_t>(Encoding::x_user_defined) + 1> kNames = {
    "UTF-8",        "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",     "ISO-8859-5",
    "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",    "ISO-8859-13",
    "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",       "KOI8-U",         "macintosh",
    "windows-874",  "windows-1250", "windows-1251", "windows-1252", "windows-1253",   "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "gb18030",
    "GBK",          "Big5",         "EUC-JP",       "ISO-2022-JP",  "Shift_JIS",      "EUC-KR",
    "replacement",  "UTF-16BE",     "UTF-16LE",     "x-user-defined",
};

constexpr unsigned char ascii_lower(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/// Compares a lower-case label with `text` lower-cased, byte by byte: <0, 0 or >0.
int compare_folded(std::string_view lower, std::string_view text) noexcept {
    // Only text is folded, so lower must already be in lower case; this is the order the label
    // table's binary search relies on. compare_folded("utf-8", "UTF-8") is 0, and a proper prefix
    // sorts before the longer string.
    const std::size_t common = std::min(lower.size(), text.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char a = static_cast<unsigned char>(lower[i]);
        const unsigned char b = ascii_lower(static_cast<unsigned char>(text[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    if (lower.size() == text.size()) return 0;
    return lower.size() < text.size() ? -1 : 1;
}

// --- UTF-8 ---------------------------------------------------------------------------------

/// Copies well-formed stretches in bulk. A malformed sequence becomes one U+FFFD per maximal
/// subpart: the lead byte and the continuation bytes that were still acceptable, the offending
/// byte being looked at again as a possible lead.
/// From `i` on, the offset of the first malformed sequence, or `size`; `length` is then the bytes
/// it spans (its maximal subpart).
std::size_t find_malformed_utf8(const unsigned char* bytes, std::size_t i, std::size_t size, std::size_t& length) {
    while (true) {
        i = skip_ascii(bytes, i, size);
        if (i == size) return size;
        const unsigned lead = bytes[i];
        std::size_t needed = 0;
        unsigned lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;  // no overlong forms
            if (lead == 0xED) upper = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;  // no overlong forms
            if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
        }
        // A lead that cannot start a sequence (80-C1, F5-FF) leaves needed at 0 and fails with
        // length 1. For E2 82 41: E2 asks for two bytes, 82 is taken and 41 is out of range. The
        // result is E2's offset with length 2, and 41 is looked at next as a lead.
        length = 1;
        bool valid = needed != 0;
        while (valid && length <= needed) {
            // A sequence cut short by the end of input reports the bytes present as one maximal
            // subpart.
            if (i + length == size) {
                valid = false;  // truncated at the end: one error for the lot
                break;
            }
            const unsigned byte = bytes[i + length];
            if (byte < lower || byte > upper) {
                valid = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++length;
        }
        if (!valid) return i;
        // After a valid sequence, length equals needed + 1, so i moves past the whole sequence.
        i += length;
    }
}

// Decodes by copying rather than code point by code point, so well-formed input comes out byte for
// byte the same.
std::string decode_utf8(std::string_view input) {
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    out.reserve(size);
    std::size_t copied = 0;  // input before this is in `out`
    std::size_t length = 0;
    for (std::size_t i = find_malformed_utf8(bytes, 0, size, length); i != size;
         i = find_malformed_utf8(bytes, i, size, length)) {
        // Each round copies the valid stretch before the fault, writes one U+FFFD and resumes
        // after the subpart. The tail after the last fault is appended after the loop.
        out.append(input.data() + copied, i - copied);
        append_replacement(out);
        copied = i + length;
        i += length;
    }
    out.append(input.data() + copied, size - copied);
    return out;
}

// --- UTF-16 --------------------------------------------------------------------------------

std::string decode_utf16(std::string_view input, bool big_endian) {
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    // The 1.5x reserve covers a BMP unit's up to three UTF-8 bytes per two input bytes.
    out.reserve(size + size / 2);
    std::uint32_t leading_surrogate = 0;
    std::size_t i = 0;
    while (size - i >= 2) {
        const std::uint32_t first = bytes[i];
        const std::uint32_t second = bytes[i + 1];
        // The byte order decides which byte is high: bytes 00 41 give 'A' in UTF-16BE and U+4100
        // in UTF-16LE.
        const std::uint32_t unit = big_endian ? (first << 8 | second) : (second << 8 | first);
        i += 2;
        if (leading_surrogate != 0) {
            const std::uint32_t leading = leading_surrogate;
            leading_surrogate = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                append_code_point(out, 0x10000 + ((leading - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            i -= 2;  // this unit is looked at again on its own
            append_replacement(out);
            continue;
        }
        // A leading surrogate waits for the next unit, while a trailing surrogate with no leading
        // one before it is an error.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            leading_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_replacement(out);
        } else {
            append_code_point(out, unit);
        }
    }
    // A dangling surrogate, an odd last byte, or both: one error.
    if (i < size || leading_surrogate != 0) append_replacement(out);
    return out;
}

// --- Single-byte encodings and x-user-defined -------------------------------------------------

template <typename HighByte>
std::string decode_bytewise(std::string_view input, HighByte high_byte) {
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    out.reserve(size + size / 2);
    std::size_t i = 0;
    while (true) {
        // skip_ascii is used as the offset of the first non-ASCII byte. ASCII runs are therefore
        // appended whole, and only high bytes reach the callback.
        const std::size_t end = skip_ascii(bytes, i, size);
        out.append(input.data() + i, end - i);
        if (end == size) return out;
        high_byte(out, bytes[end]);
        i = end + 1;
    }
}

std::string decode_single_byte(std::size_t row, std::string_view input) {
    // The row selects one encoding's index of 128 code points, one for each byte from 80 to FF.
    const std::uint16_t* index = detail::kSingleByteIndexes[row];
    return decode_bytewise(input, [index](std::string& out, unsigned byte) {
        const std::uint32_t code_point = index[byte - 0x80];
        // An entry of 0 marks a byte the encoding leaves unmapped.
        if (code_point == 0) {
            append_replacement(out);
        } else {
            append_code_point(out, code_point);
        }
    });
}

std::string decode_x_user_defined(std::string_view input) {
    // Bytes 80-FF map onto U+F780-U+F7FF: 0x80 gives U+F780 and 0xFF gives U+F7FF.
    return decode_bytewise(input, [](std::string& out, unsigned byte) { append_code_point(out, 0xF780 + byte - 0x80); });
}

// --- MIME types ------------------------------------------------------------------------------

constexpr bool is_http_whitespace(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

/// HTTP quoted-string token code points: tab, 0x20-0x7E and 0x80-0xFF.
constexpr bool is_quoted_string_token_char(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    // Accepts tab and every byte from 0x20 up except DEL.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

std::string_view trim_trailing_http_whitespace(std::string_view text) noexcept {
    while (!text.empty() && is_http_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

/// Collects an HTTP quoted string starting at the quote at `position`, extracting its value.
std::string collect_quoted_string(std::string_view input, std::size_t& position) {
    // position must be on the opening quote. Afterwards it is just past the closing quote, or at
    // the end if the string is unterminated. A backslash takes the next character literally, so
    // the quoted text a\"b yields a"b, and a backslash at the very end is kept.
    std::string value;
    ++position;  // the opening quote
    while (true) {
        while (position < input.size() && input[position] != '"' && input[position] != '\\') {
            value.push_back(input[position++]);
        }
        if (position >= input.size()) break;
        const char quote_or_backslash = input[position++];
        if (quote_or_backslash == '"') break;
        if (position >= input.size()) {
            value.push_back('\\');
            break;
        }
        value.push_back(input[position++]);
    }
    return value;
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) noexcept {
    // Leading and trailing ASCII whitespace, form feed included, is removed. An empty or all-blank
    // label matches nothing.
    constexpr std::string_view kAsciiWhitespace = "\t\n\f\r ";
    const std::size_t first = label.find_first_not_of(kAsciiWhitespace);
    if (first == std::string_view::npos) return std::nullopt;
    label = label.substr(first, label.find_last_not_of(kAsciiWhitespace) - first + 1);
    const auto labels = detail::kEncodingLabels;
    // The binary search compares labels case-insensitively. It finds an entry only if
    // kEncodingLabels is sorted in compare_folded's order.
    const auto found = std::lower_bound(labels.begin(), labels.end(), label,
                                        [](const detail::EncodingLabel& entry, std::string_view wanted) {
                                            return compare_folded(entry.label, wanted) < 0;
                                        });
    if (found == labels.end() || compare_folded(found->label, label) != 0) return std::nullopt;
    return found->encoding;
}

std::string_view encoding_name(Encoding encoding) noexcept {
    const auto at = static_cast<std::size_t>(encoding);
    // Values outside the enum give an empty name.
    return at < kNames.size() ? kNames[at] : std::string_view();
}

std::string decode(Encoding encoding, std::string_view bytes) {
    switch (encoding) {
        case Encoding::utf_8: return decode_utf8(bytes);
        case Encoding::gb18030:
        // GBK labels are decoded with the gb18030 decoder.
        case Encoding::gbk: return detail::decode_gb18030(bytes);
        case Encoding::big5: return detail::decode_big5(bytes);
        case Encoding::euc_jp: return detail::decode_euc_jp(bytes);
        case Encoding::iso_2022_jp: return detail::decode_iso_2022_jp(bytes);
        case Encoding::shift_jis: return detail::decode_shift_jis(bytes);
        case Encoding::euc_kr: return detail::decode_euc_kr(bytes);
        // The replacement decoder reports one error for the whole input, then stops.
        case Encoding::replacement: return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
        case Encoding::utf_16be: return decode_utf16(bytes, true);
        case Encoding::utf_16le: return decode_utf16(bytes, false);
        case Encoding::x_user_defined: return decode_x_user_defined(bytes);
        default: break;
    }
    // Assumes the single-byte encodings are consecutive enum values from ibm866 on, in the order
    // of the table rows, so ibm866 is row 0. A value below ibm866 wraps to a huge row and fails
    // the check.
    const auto row = static_cast<std::size_t>(encoding) - static_cast<std::size_t>(Encoding::ibm866);
    if (row < detail::kSingleByteEncodingCount) return decode_single_byte(row, bytes);
    // Any value that no case handles and no table row covers is decoded as UTF-8.
    return decode_utf8(bytes);  // not an Encoding value
}

std::optional<std::string> charset_from_content_type(std::string_view content_type) {
    // WHATWG "parse a MIME type", keeping only the charset parameter.
    std::size_t first = 0;
    std::size_t last = content_type.size();
    while (first < last && is_http_whitespace(content_type[first])) ++first;
    while (last > first && is_http_whitespace(content_type[last - 1])) --last;
    // The input with HTTP whitespace trimmed from both ends.
    const std::string_view input = content_type.substr(first, last - first);

    const std::size_t slash = input.find('/');
    // Type and subtype must both be tokens, the subtype after its trailing whitespace is trimmed.
    // "text /html" and "text/" give no charset.
    if (slash == std::string_view::npos || !is_token(input.substr(0, slash))) return std::nullopt;
    std::size_t position = std::min(input.find(';', slash + 1), input.size());
    if (!is_token(trim_trailing_http_whitespace(input.substr(slash + 1, position - slash - 1)))) return std::nullopt;

    // For text/html; Charset="Shift_JIS"; charset=utf-8 the result is Shift_JIS, because names
    // compare case-insensitively and the first valid one wins.
    std::optional<std::string> charset;
    while (position < input.size()) {
        ++position;  // the ';'
        while (position < input.size() && is_http_whitespace(input[position])) ++position;
        const std::size_t name_start = position;
        while (position < input.size() && input[position] != ';' && input[position] != '=') ++position;
        // A name runs to the next ';' or '='. A name with no '=' is skipped, and its ';' starts
        // the next parameter.
        const std::string_view name = input.substr(name_start, position - name_start);
        if (position < input.size()) {
            if (input[position] == ';') continue;
            ++position;  // the '='
        }
        if (position >= input.size()) break;

        std::string value;
        if (input[position] == '"') {
            // For a quoted value, anything between the closing quote and the next ';' is
            // discarded.
            value = collect_quoted_string(input, position);
            while (position < input.size() && input[position] != ';') ++position;
        } else {
            const std::size_t value_start = position;
            while (position < input.size() && input[position] != ';') ++position;
            value = trim_trailing_http_whitespace(input.substr(value_start, position - value_start));
            // An empty unquoted value drops the parameter, while an empty quoted value is kept.
            if (value.empty()) continue;
        }
        // The first valid charset parameter counts; later ones are ignored.
        if (!charset && compare_folded("charset", name) == 0 &&
            std::all_of(value.begin(), value.end(), is_quoted_string_token_char)) {
            charset = std::move(value);
        }
    }
    return charset;
}

std::pair<Encoding, std::size_t> body_encoding(std::optional<std::string_view> content_type, std::string_view body) {
    Encoding encoding = Encoding::utf_8;
    const auto visible_ascii = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    };
    // A Content-Type with any byte outside tab and 20-7E is ignored as a whole. An unknown charset
    // label falls back to UTF-8.
    if (content_type && std::all_of(content_type->begin(), content_type->end(), visible_ascii)) {
        if (const auto charset = charset_from_content_type(*content_type)) {
            encoding = encoding_for_label(*charset).value_or(Encoding::utf_8);
        }
    }
    // The byte order mark has the last word.
    if (body.starts_with("\xEF\xBB\xBF")) return {Encoding::utf_8, 3};
    // The second value is the mark's length, which callers strip. A body starting FF FE is decoded
    // as UTF-16LE from byte 2, whatever the charset said.
    if (body.starts_with("\xFE\xFF")) return {Encoding::utf_16be, 2};
    if (body.starts_with("\xFF\xFE")) return {Encoding::utf_16le, 2};
    return {encoding, 0};
}

std::string decode_body(std::optional<std::string_view> content_type, std::string_view body) {
    const auto [encoding, mark] = body_encoding(content_type, body);
    return decode(encoding, body.substr(mark));
}

std::string decode_body(std::optional<std::string_view> content_type, std::string&& body) {
    bool ascii = false;
    // The same as the three-argument form, with the ASCII flag thrown away.
    return decode_body(content_type, std::move(body), ascii);
}

std::string decode_body(std::optional<std::string_view> content_type, std::string&& body, bool& ascii) {
    const auto [encoding, mark] = body_encoding(content_type, body);
    if (encoding == Encoding::utf_8) {
        // The ASCII prefix after the mark is skipped first, and the rest is scanned for a
        // malformed sequence. If there is none, the body is returned after only erasing the mark.
        // ascii is then true only when everything after the mark is ASCII.
        const std::size_t ascii_end = skip_ascii(byte_data(body), mark, body.size());
        std::size_t length = 0;
        if (ascii_end == body.size() || find_malformed_utf8(byte_data(body), ascii_end, body.size(), length) == body.size()) {
            ascii = ascii_end == body.size();
            body.erase(0, mark);
            return std::move(body);  // already what it must become: no second copy of a large body
        }
    }
    std::string text = decode(encoding, std::string_view(body).substr(mark));
    // For other encodings, or for malformed UTF-8, the decoded text is checked instead.
    ascii = is_ascii(text);
    return text;
}

// Reaching the end means no byte of 0x80 or more was found.
bool is_ascii(std::string_view text) noexcept { return skip_ascii(byte_data(text), 0, text.size()) == text.size(); }

}  // namespace quorvex::http
