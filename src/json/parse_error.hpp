#pragma once

// Why a document is not JSON, and where: the kind of fault and the byte offset at which it was
// found (the input's length for an unexpected end).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::json {

/// The most arrays and objects a document may nest; one more fails it (no reader recursion, but
/// converting a deep tree into Python objects and dropping them again recurses).
inline constexpr std::size_t kMaxDepth = 512;

struct ParseError {
    enum class Kind : std::uint8_t {
        UnexpectedEnd,           ///< the input ended inside a value
        ExpectedValue,           ///< a byte that starts no value (NaN, a quote of the wrong kind, ...)
        InvalidNumber,           ///< leading zero, missing digits after `-`, `.` or the exponent
        NumberOutOfRange,        ///< a double literal too large for a finite double
        ControlCharacter,        ///< an unescaped byte below 0x20 inside a string
        InvalidEscape,           ///< a backslash escape that JSON does not have, or bad hex digits
        LoneSurrogate,           ///< a \u escape of half a surrogate pair
        InvalidUtf8,             ///< bytes that are not well-formed UTF-8
        KeyMustBeString,         ///< an object member that does not start with a string
        ExpectedColon,           ///< no `:` after an object key
        ExpectedCommaOrBracket,  ///< no `,` or `]` after an array element
        ExpectedCommaOrBrace,    ///< no `,` or `}` after an object member
        TrailingComma,           ///< a `,` right before `]` or `}`
        TrailingCharacters,      ///< anything but whitespace after the document
        DepthLimitExceeded,      ///< arrays and objects nested deeper than the limit
    };

    Kind kind;
    /// Byte offset of the fault in the input.
    std::size_t offset;

    /// e.g. "trailing comma at byte 12".
    std::string to_string() const;
    /// e.g. `ParseError { kind: TrailingComma, offset: 12 }`.
    std::string debug() const;

    friend bool operator==(const ParseError&, const ParseError&) = default;
};

/// The lower-case description of a kind, e.g. "trailing comma".
std::string_view describe(ParseError::Kind kind) noexcept;
/// The kind's name as written in code, e.g. "TrailingComma".
std::string_view name(ParseError::Kind kind) noexcept;

}  // namespace quorvex::json
