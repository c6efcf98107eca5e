/*
 * Turns a ParseError's kind into a lower-case message or into its enumerator's spelling, and
 * formats a whole error for display or for debugging. A new Kind needs a case in both switches, or
 * it falls through to the fallback strings.
 */
#include "json/parse_error.hpp"

namespace quorvex::json {

std::string_view describe(ParseError::Kind kind) noexcept {
    using Kind = ParseError::Kind;
    switch (kind) {
        case Kind::UnexpectedEnd: return "unexpected end of input";
        case Kind::ExpectedValue: return "expected value";
        case Kind::InvalidNumber: return "invalid number";
        case Kind::NumberOutOfRange: return "number out of range";
        case Kind::ControlCharacter: return "control character in string";
        case Kind::InvalidEscape: return "invalid escape";
        case Kind::LoneSurrogate: return "lone surrogate in \\u escape";
        case Kind::InvalidUtf8: return "invalid UTF-8";
        case Kind::KeyMustBeString: return "key must be a string";
        case Kind::ExpectedColon: return "expected `:`";
        case Kind::ExpectedCommaOrBracket: return "expected `,` or `]`";
        case Kind::ExpectedCommaOrBrace: return "expected `,` or `}`";
        case Kind::TrailingComma: return "trailing comma";
        case Kind::TrailingCharacters: return "trailing characters";
        case Kind::DepthLimitExceeded: return "nesting too deep";
    }
    // Every enumerator returns inside the switch, so this is reached only by a value cast into the
    // uint8_t-based Kind that names no enumerator.
    return "unknown error";
}

std::string_view name(ParseError::Kind kind) noexcept {
    using Kind = ParseError::Kind;
    switch (kind) {
        case Kind::UnexpectedEnd: return "UnexpectedEnd";
        case Kind::ExpectedValue: return "ExpectedValue";
        case Kind::InvalidNumber: return "InvalidNumber";
        case Kind::NumberOutOfRange: return "NumberOutOfRange";
        case Kind::ControlCharacter: return "ControlCharacter";
        case Kind::InvalidEscape: return "InvalidEscape";
        case Kind::LoneSurrogate: return "LoneSurrogate";
        case Kind::InvalidUtf8: return "InvalidUtf8";
        case Kind::KeyMustBeString: return "KeyMustBeString";
        case Kind::ExpectedColon: return "ExpectedColon";
        case Kind::ExpectedCommaOrBracket: return "ExpectedCommaOrBracket";
        case Kind::ExpectedCommaOrBrace: return "ExpectedCommaOrBrace";
        case Kind::TrailingComma: return "TrailingComma";
        case Kind::TrailingCharacters: return "TrailingCharacters";
        case Kind::DepthLimitExceeded: return "DepthLimitExceeded";
    }
    return "Unknown";
}

// For the truncated input "[1," the reader fails at the input's length, so this gives "unexpected
// end of input at byte 3".
std::string ParseError::to_string() const {
    std::string text(describe(kind));
    text += " at byte ";
    text += std::to_string(offset);
    return text;
}

// Uses name() rather than describe(), so the text shows the enumerator as written in code.
std::string ParseError::debug() const {
    std::string text = "ParseError { kind: ";
    text += name(kind);
    text += ", offset: ";
    text += std::to_string(offset);
    text += " }";
    return text;
}

}  // namespace quorvex::json
