#pragma once

// The one JSON grammar of the system: a single pass over the bytes that reports each value to a
// builder as it is read. The tree parser and the converter straight to Python objects are both
// builders of this reader, so they accept exactly the same documents, fail with exactly the same
// errors and see exactly the same numbers.
//
// Nesting is tracked on an explicit stack (no recursion), so hostile depth cannot overflow the C
// stack; more than `kMaxDepth` open arrays and objects fail the document.
//
// Little-endian targets only (the string scan reads eight bytes as one word).

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "json/parse_error.hpp"
#include "support/utf8.hpp"

namespace quorvex::json {

static_assert(std::endian::native == std::endian::little, "the string scan reads words little-endian");

/// What the reader tells a builder. Every call returns false to stop reading (the builder's own
/// failure). String views (keys and string values) stay valid until `read` returns; `ascii` says
/// that the text has no byte above 0x7F. Object members arrive as `key` then the value, in the
/// order of the input: sorting and duplicate keys are the builder's business.
template <class B>
concept Builder = requires(B& b, std::string_view text, bool flag, std::uint64_t u, std::int64_t i, double d) {
    { b.null() } -> std::same_as<bool>;
    { b.boolean(flag) } -> std::same_as<bool>;
    { b.unsigned_integer(u) } -> std::same_as<bool>;
    { b.signed_integer(i) } -> std::same_as<bool>;
    { b.floating(d) } -> std::same_as<bool>;
    { b.string(text, flag) } -> std::same_as<bool>;
    { b.begin_array() } -> std::same_as<bool>;
    { b.end_array() } -> std::same_as<bool>;
    { b.begin_object() } -> std::same_as<bool>;
    { b.key(text, flag) } -> std::same_as<bool>;
    { b.end_object() } -> std::same_as<bool>;
};

enum class ReadStatus : std::uint8_t {
    ok,       ///< one complete document was read
    invalid,  ///< the bytes are not JSON; see the outcome's error
    stopped,  ///< the builder returned false
};

struct ReadOutcome {
    ReadStatus status;
    ParseError error;  ///< meaningful only when `status` is `invalid`
};

namespace detail {

// Bytes that end a plain run inside a string: the closing quote, an escape, a control character
// or the start of a multi-byte sequence.
inline constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> stop{};
    for (std::size_t c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return stop;
}();

inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Eight bytes at a time for long digit runs (times in ms and ns, sequence numbers). The bytes are
// read as a little-endian word: the first byte is the lowest.
inline std::uint64_t load_eight(const unsigned char* at) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

inline bool eight_digits(std::uint64_t word) noexcept {
    // A byte is a digit when neither subtracting '0' nor adding 0x46 ('9' + 0x46 = 0x7F) carries
    // into its top bit.
    return (((word + 0x4646464646464646u) | (word - 0x3030303030303030u)) & 0x8080808080808080u) == 0;
}

/// The value of eight digits, the first the most significant.
inline std::uint32_t eight_digits_value(std::uint64_t word) noexcept {
    word -= 0x3030303030303030u;
    word = word * 10 + (word >> 8);  // pairs of digits
    word = ((word & 0x000000FF000000FFu) * 0x000F424000000064u + ((word >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u) >> 32;
    return static_cast<std::uint32_t>(word);
}

inline int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Where a reader stands in its input, for a builder that wants to know where its values are.
class ReadPosition {
public:
    /// Where the value being reported started.
    std::size_t value_start() const noexcept { return static_cast<std::size_t>(value_start_ - begin_); }
    /// Where reading stands (past a scalar being reported).
    std::size_t position() const noexcept { return static_cast<std::size_t>(at_ - begin_); }

protected:
    explicit ReadPosition(const unsigned char* begin) noexcept : begin_(begin), at_(begin) {}

    const unsigned char* const begin_;
    const unsigned char* at_;
    const unsigned char* value_start_ = nullptr;
};

template <Builder B>
class Reader : public ReadPosition {
public:
    Reader(std::string_view input, B& builder) noexcept
        : ReadPosition(reinterpret_cast<const unsigned char*>(input.data())), end_(begin_ + input.size()), builder_(builder) {}

    ReadOutcome run() {
        skip_whitespace();
        for (;;) {
            const Step step = start_value();
            if (step == Step::stop) return outcome();
            if (step == Step::next_value) continue;
            // A value is complete: close what ends here and find where the next value starts.
            const Step after = after_value();
            if (after == Step::stop) return outcome();
            if (after == Step::done) return {ReadStatus::ok, {}};
        }
    }

    // Guided reading, for a caller that knows a document's structure from an earlier document:
    // it matches the bytes between the values itself and has single values read here, with the
    // same checks and the same reports as in a whole read.

    /// Consumes `bytes` when the input continues with exactly them.
    bool skip_exactly(std::string_view bytes) noexcept {
        if (static_cast<std::size_t>(end_ - at_) < bytes.size() || std::memcmp(at_, bytes.data(), bytes.size()) != 0)
            return false;
        at_ += bytes.size();
        return true;
    }
    /// Reads one string, number, true, false or null and reports it to the builder. False on
    /// anything else (an array or an object too), on bytes that are not such a value, and when
    /// the builder stops.
    bool scalar() {
        if (at_ == end_ || *at_ == '{' || *at_ == '[') return false;
        return start_value() == Step::value_done;
    }
    bool at_end() const noexcept { return at_ == end_; }

private:
    using Kind = ParseError::Kind;
    enum class Step : std::uint8_t { stop, next_value, value_done, done };

    ReadOutcome outcome() const noexcept { return {status_, error_}; }

    Step fail(Kind kind, const unsigned char* where) noexcept {
        status_ = ReadStatus::invalid;
        error_ = {kind, static_cast<std::size_t>(where - begin_)};
        return Step::stop;
    }
    bool invalid(Kind kind, const unsigned char* where) noexcept {
        fail(kind, where);
        return false;
    }
    Step fail_at_end_or(Kind kind) noexcept { return fail(at_ == end_ ? Kind::UnexpectedEnd : kind, at_); }
    Step emit(bool accepted, Step next = Step::value_done) noexcept {
        if (accepted) return next;
        status_ = ReadStatus::stopped;
        return Step::stop;
    }

    void skip_whitespace() noexcept {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // Reads one value, or opens an array or object and positions at its first element.
    Step start_value() {
        if (at_ == end_) return fail(Kind::UnexpectedEnd, at_);
        value_start_ = at_;
        switch (*at_) {
            case '{': return open_container(true);
            case '[': return open_container(false);
            case '"': {
                ++at_;
                std::string_view text;
                bool ascii = true;
                if (!short_string(text) && !read_string(text, ascii)) return Step::stop;
                return emit(builder_.string(text, ascii));
            }
            case 't': return literal("true") == Step::stop ? Step::stop : emit(builder_.boolean(true));
            case 'f': return literal("false") == Step::stop ? Step::stop : emit(builder_.boolean(false));
            case 'n': return literal("null") == Step::stop ? Step::stop : emit(builder_.null());
            default:
                if (*at_ == '-' || is_digit(*at_)) return number();
                return fail(Kind::ExpectedValue, at_);
        }
    }

    Step open_container(bool object) {
        if (depth_ == kMaxDepth) return fail(Kind::DepthLimitExceeded, at_);
        ++at_;
        if (!(object ? builder_.begin_object() : builder_.begin_array())) return emit(false);
        skip_whitespace();
        if (at_ < end_ && *at_ == (object ? '}' : ']')) {
            ++at_;
            return emit(object ? builder_.end_object() : builder_.end_array());
        }
        set_open_is_object(depth_++, object);
        if (object) return member_key();
        return Step::next_value;
    }

    // At the quote of a member's key: reads the key and the colon, and positions at the value.
    Step member_key() {
        if (at_ == end_ || *at_ != '"') return fail_at_end_or(Kind::KeyMustBeString);
        ++at_;
        std::string_view text;
        bool ascii = true;
        if (!short_string(text) && !read_string(text, ascii)) return Step::stop;
        if (!builder_.key(text, ascii)) return emit(false);
        skip_whitespace();
        if (at_ == end_ || *at_ != ':') return fail_at_end_or(Kind::ExpectedColon);
        ++at_;
        skip_whitespace();
        return Step::next_value;
    }

    Step after_value() {
        for (;;) {
            skip_whitespace();
            if (depth_ == 0) return at_ == end_ ? Step::done : fail(Kind::TrailingCharacters, at_);
            const bool object = open_is_object(depth_ - 1);
            const unsigned char close = object ? '}' : ']';
            if (at_ == end_) return fail(Kind::UnexpectedEnd, at_);
            if (*at_ == ',') {
                ++at_;
                skip_whitespace();
                if (at_ < end_ && *at_ == close) return fail(Kind::TrailingComma, at_);
                return object ? member_key() : Step::next_value;
            }
            if (*at_ != close) return fail(object ? Kind::ExpectedCommaOrBrace : Kind::ExpectedCommaOrBracket, at_);
            ++at_;
            --depth_;
            if (!(object ? builder_.end_object() : builder_.end_array())) return emit(false);
        }
    }

    bool open_is_object(std::size_t level) const noexcept { return (open_is_object_[level / 64] >> (level % 64)) & 1u; }
    void set_open_is_object(std::size_t level, bool object) noexcept {
        const std::uint64_t bit = std::uint64_t{1} << (level % 64);
        open_is_object_[level / 64] = object ? open_is_object_[level / 64] | bit : open_is_object_[level / 64] & ~bit;
    }

    Step literal(std::string_view word) noexcept {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (at_ + i == end_) return fail(Kind::UnexpectedEnd, end_);
            if (at_[i] != static_cast<unsigned char>(word[i])) return fail(Kind::ExpectedValue, at_);
        }
        at_ += word.size();
        return Step::value_done;
    }

    // At the byte after the opening quote. Plain strings are views into the input; strings with
    // escapes are decoded into the scratch buffer.
    bool read_string(std::string_view& text, bool& ascii) {
        const unsigned char* start = at_;
        for (;;) {
            skip_plain_run();
            if (at_ == end_) return invalid(Kind::UnexpectedEnd, at_);
            if (*at_ == '"') {
                text = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start)};
                ++at_;
                return true;
            }
            if (*at_ == '\\') return read_escaped_string(start, text, ascii);
            if (!skip_multibyte(ascii)) return false;
        }
    }

    // Moves to the next byte of kStringStop (or the end): eight bytes at a time while eight remain.
    // The high bit of each byte of `word` that is >= 0x80, < 0x20, '"' or '\\'. A borrow can mark
    // a byte wrongly only above a byte rightly marked, so the lowest mark is exact.
    static std::uint64_t string_stops(std::uint64_t word) noexcept {
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHighs = 0x8080808080808080u;
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        return (word | ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
               kHighs;
    }

    // Most keys and many values are short plain ASCII: when the closing quote is among the next
    // eight bytes with nothing special before it, the string is read without a loop.
    bool short_string(std::string_view& text) noexcept {
        if (end_ - at_ < 8) return false;
        std::uint64_t word = 0;
        std::memcpy(&word, at_, 8);
        const std::uint64_t marks = string_stops(word);
        if (marks == 0) return false;
        const auto length = static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
        if (at_[length] != '"') return false;
        text = {reinterpret_cast<const char*>(at_), length};
        at_ += length + 1;
        return true;
    }

    void skip_plain_run() noexcept {
        while (end_ - at_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at_, 8);
            const std::uint64_t marks = string_stops(word);
            if (marks != 0) {
                at_ += static_cast<unsigned>(__builtin_ctzll(marks)) / 8;  // bytes are little-endian
                return;
            }
            at_ += 8;
        }
        while (at_ < end_ && !kStringStop[*at_]) ++at_;
    }

    // At a byte that is a control character or starts a multi-byte sequence.
    bool skip_multibyte(bool& ascii) noexcept {
        if (*at_ < 0x20) return invalid(Kind::ControlCharacter, at_);
        const std::size_t length = utf8::sequence_length(at_, static_cast<std::size_t>(end_ - at_));
        if (length == 0) return invalid(Kind::InvalidUtf8, at_);
        at_ += length;
        ascii = false;
        return true;
    }

    bool read_escaped_string(const unsigned char* start, std::string_view& text, bool& ascii) {
        // A decoded string is never longer than its escaped form, so one buffer of the input's size
        // holds every decoded string of the document and never moves: the views stay valid.
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(end_ - begin_));
        char* const out_begin = scratch_.get() + scratch_used_;
        char* out = out_begin;
        auto copy_run = [&](const unsigned char* from) {
            for (; from < at_; ++from) *out++ = static_cast<char>(*from);
        };
        copy_run(start);
        for (;;) {
            if (at_ == end_) return invalid(Kind::UnexpectedEnd, at_);
            const unsigned char c = *at_;
            if (c == '"') {
                ++at_;
                text = {out_begin, static_cast<std::size_t>(out - out_begin)};
                scratch_used_ += text.size();
                return true;
            }
            if (c == '\\') {
                if (!escape(out, ascii)) return false;
            } else if (kStringStop[c]) {
                const unsigned char* sequence = at_;
                if (!skip_multibyte(ascii)) return false;
                copy_run(sequence);
            } else {
                const unsigned char* run = at_;
                skip_plain_run();
                copy_run(run);
            }
        }
    }

    // At a backslash: decodes one escape (a surrogate pair counts as one) to `out`.
    bool escape(char*& out, bool& ascii) noexcept {
        const unsigned char* backslash = at_++;
        if (at_ == end_) return invalid(Kind::UnexpectedEnd, at_);
        char simple = 0;
        switch (*at_) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return invalid(Kind::InvalidEscape, backslash);
        }
        if (simple != 0) {
            *out++ = simple;
            ++at_;
            return true;
        }
        ++at_;
        char32_t code_point = 0;
        if (!hex4(code_point)) return false;
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return invalid(Kind::LoneSurrogate, backslash);
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            // Only a \u escape of a low surrogate may follow a high one.
            if (at_ == end_) return invalid(Kind::UnexpectedEnd, at_);
            if (*at_ != '\\') return invalid(Kind::LoneSurrogate, backslash);
            if (at_ + 1 == end_) return invalid(Kind::UnexpectedEnd, at_ + 1);
            if (at_[1] != 'u') return invalid(Kind::LoneSurrogate, backslash);
            at_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return invalid(Kind::LoneSurrogate, backslash);
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code_point >= 0x80) ascii = false;
        out = utf8::encode(out, code_point);
        return true;
    }

    bool hex4(char32_t& code_point) noexcept {
        for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ == end_) return invalid(Kind::UnexpectedEnd, at_);
            const int digit = hex_value(*at_);
            if (digit < 0) return invalid(Kind::InvalidEscape, at_);
            code_point = (code_point << 4) | static_cast<char32_t>(digit);
        }
        return true;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    Step number() {
        const unsigned char* start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const unsigned char* digits = at_;
        if (at_ == end_) return fail(Kind::UnexpectedEnd, at_);
        // The integer part's value, exact while it has at most 19 digits (it wraps beyond).
        std::uint64_t magnitude = 0;
        if (*at_ == '0') {
            ++at_;
            if (at_ < end_ && is_digit(*at_)) return fail(Kind::InvalidNumber, at_);
        } else if (is_digit(*at_)) {
            // Wrapping as the digit-by-digit loop wraps: beyond 19 digits the value is not used.
            while (end_ - at_ >= 8 && eight_digits(load_eight(at_))) {
                magnitude = magnitude * 100'000'000u + eight_digits_value(load_eight(at_));
                at_ += 8;
            }
            for (; at_ < end_ && is_digit(*at_); ++at_) magnitude = magnitude * 10 + static_cast<unsigned>(*at_ - '0');
        } else {
            return fail(Kind::InvalidNumber, at_);
        }
        const unsigned char* digits_end = at_;
        bool integer = true;
        if (at_ < end_ && *at_ == '.') {
            integer = false;
            ++at_;
            if (!skip_digits()) return Step::stop;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            integer = false;
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!skip_digits()) return Step::stop;
        }
        if (integer) {
            bool overflow = digits_end - digits > 19;
            if (digits_end - digits == 20) {
                // Twenty digits may or may not fit: count again, watching for overflow.
                magnitude = 0;
                overflow = false;
                for (const unsigned char* d = digits; d < digits_end; ++d) {
                    overflow |= __builtin_mul_overflow(magnitude, 10u, &magnitude);
                    overflow |= __builtin_add_overflow(magnitude, static_cast<unsigned>(*d - '0'), &magnitude);
                }
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
            if (!overflow && !negative) return emit(builder_.unsigned_integer(magnitude));
            if (!overflow && magnitude <= kMinMagnitude) {
                const auto value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
                return emit(builder_.signed_integer(value));
            }
        }
        double value = 0;
        const auto [end, error] =
            std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(at_), value);
        if (error == std::errc::result_out_of_range) {
            // Too small rounds to zero, as every reader does; too large has no finite double.
            if (decimal_magnitude(digits, digits_end) > 0) return fail(Kind::NumberOutOfRange, start);
            value = negative ? -0.0 : 0.0;
        } else if (error != std::errc() || end != reinterpret_cast<const char*>(at_)) {
            return fail(Kind::InvalidNumber, start);  // not reached: the grammar was checked above
        }
        return emit(builder_.floating(value));
    }

    bool skip_digits() noexcept {
        if (at_ == end_ || !is_digit(*at_)) {
            fail_at_end_or(Kind::InvalidNumber);
            return false;
        }
        while (at_ < end_ && is_digit(*at_)) ++at_;
        return true;
    }

    // The power of ten of the leading significant digit of the number that ends at `at_`, with
    // integer digits [digits, digits_end); saturated far beyond any double's range.
    long decimal_magnitude(const unsigned char* digits, const unsigned char* digits_end) const noexcept {
        long magnitude = 0;
        const unsigned char* p = digits_end;
        if (*digits != '0') {
            magnitude = digits_end - digits - 1;
        } else if (p < at_ && *p == '.') {
            ++p;
            long zeros = 0;
            while (p < at_ && *p == '0') ++p, ++zeros;
            magnitude = -(zeros + 1);
        }
        while (p < at_ && *p != 'e' && *p != 'E') ++p;
        if (p < at_) {
            ++p;
            const bool negative = *p == '-';
            if (*p == '+' || *p == '-') ++p;
            long exponent = 0;
            for (; p < at_; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1'000'000'000L);
            magnitude += negative ? -exponent : exponent;
        }
        return magnitude;
    }

    const unsigned char* const end_;
    B& builder_;
    std::size_t depth_ = 0;
    // One bit per open container: set for an object, clear for an array.
    static_assert(kMaxDepth % 64 == 0);
    std::array<std::uint64_t, kMaxDepth / 64> open_is_object_{};
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_used_ = 0;
    ReadStatus status_ = ReadStatus::ok;
    ParseError error_{};
};

}  // namespace detail

/// Reads one JSON document from `input` into `builder`.
template <Builder B>
ReadOutcome read(std::string_view input, B& builder) {
    return detail::Reader<B>(input, builder).run();
}

}  // namespace quorvex::json
