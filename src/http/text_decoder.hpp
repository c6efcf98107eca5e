#pragma once

// Turns an HTTP response body into UTF-8 text the way a browser does: the WHATWG Encoding
// Standard's labels, decoders and byte order mark rule, with the charset taken from the
// Content-Type header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex::http {

/// Every encoding of the WHATWG Encoding Standard, in the order of its label table.
enum class Encoding : std::uint8_t {
    utf_8,
    // Single-byte encodings (contiguous: ibm866 up to x_mac_cyrillic).
    ibm866,
    iso_8859_2,
    iso_8859_3,
    iso_8859_4,
    iso_8859_5,
    iso_8859_6,
    iso_8859_7,
    iso_8859_8,
    iso_8859_8_i,
    iso_8859_10,
    iso_8859_13,
    iso_8859_14,
    iso_8859_15,
    iso_8859_16,
    koi8_r,
    koi8_u,
    macintosh,
    windows_874,
    windows_1250,
    windows_1251,
    windows_1252,
    windows_1253,
    windows_1254,
    windows_1255,
    windows_1256,
    windows_1257,
    windows_1258,
    x_mac_cyrillic,
    // Multi-byte encodings.
    gb18030,
    gbk,
    big5,
    euc_jp,
    iso_2022_jp,
    shift_jis,
    euc_kr,
    // The rest.
    replacement,
    utf_16be,
    utf_16le,
    x_user_defined,
};

/// "Get an encoding": the encoding a label names, after trimming ASCII whitespace, compared
/// ASCII case-insensitively; nullopt for an unknown label.
std::optional<Encoding> encoding_for_label(std::string_view label) noexcept;

/// The encoding's canonical name, such as "UTF-8", "windows-1252" or "Shift_JIS".
std::string_view encoding_name(Encoding encoding) noexcept;

/// Decodes `bytes` with `encoding` into UTF-8, without looking at a byte order mark. Malformed
/// input becomes U+FFFD as the encoding's decoder prescribes; decoding never fails.
std::string decode(Encoding encoding, std::string_view bytes);

/// The charset parameter of a Content-Type value parsed as a WHATWG MIME type, if the value
/// parses and has one. Bytes are taken as code points U+0000 to U+00FF; the value comes back
/// unquoted and unescaped but otherwise as written (not lower-cased).
std::optional<std::string> charset_from_content_type(std::string_view content_type);

/// The body rule of the HTTP client:
/// 1. the label is the charset of `content_type` when that value is visible ASCII (0x20-0x7E or
///    tab), parses as a MIME type and has a charset parameter; otherwise "utf-8";
/// 2. an unknown label selects UTF-8;
/// 3. a byte order mark (EF BB BF: UTF-8, FE FF: UTF-16BE, FF FE: UTF-16LE) overrides the label
///    and is dropped;
/// 4. the rest is decoded as `decode` does.
std::string decode_body(std::optional<std::string_view> content_type, std::string_view body);

/// As above, taking the bytes: well-formed UTF-8 (the common case) comes back as the same
/// storage, without a copy.
std::string decode_body(std::optional<std::string_view> content_type, std::string&& body);
/// As above, also telling whether the result is all ASCII: for well-formed UTF-8 the check that
/// finds it well formed tells, so the text is read once.
std::string decode_body(std::optional<std::string_view> content_type, std::string&& body, bool& ascii);

/// The encoding `decode_body` picks, and the length of the byte order mark that chose it (0: none).
std::pair<Encoding, std::size_t> body_encoding(std::optional<std::string_view> content_type, std::string_view body);

/// True when every byte is below 0x80.
bool is_ascii(std::string_view text) noexcept;

}  // namespace quorvex::http
