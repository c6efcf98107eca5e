#include "datasource/pickle_state.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// The reader evaluates a pickle stream the way CPython's Unpickler does, on a model of Python
// objects that is just detailed enough to tell a text from everything else:
//  - The stack and the memo hold small `Value`s. Texts, byte strings and containers live in
//    stores addressed by index, so a memoized list that is mutated after MEMOIZE is the same
//    object when it is fetched again, nothing is ever deep-copied, and an object graph that
//    contains itself costs nothing: no code walks it, so nothing recurses.
//  - No global is known, so every opcode that needs a class or a callable fails.
//  - Every length read from the stream is checked against the rest of the input before anything
//    is allocated, and every opcode costs time linear in its own operands.
// STOP takes the top of the stack, as CPython does: items below it (and marks still open) are
// ignored. Bytes after STOP are an error here, where CPython ignores them.

namespace quorvex::datasource {

namespace {

namespace op {
constexpr std::uint8_t mark = 0x28;              // (
constexpr std::uint8_t stop = 0x2E;              // .
constexpr std::uint8_t pop = 0x30;               // 0
constexpr std::uint8_t pop_mark = 0x31;          // 1
constexpr std::uint8_t dup = 0x32;               // 2
constexpr std::uint8_t float_line = 0x46;        // F
constexpr std::uint8_t int_line = 0x49;          // I
constexpr std::uint8_t binint = 0x4A;            // J
constexpr std::uint8_t binint1 = 0x4B;           // K
constexpr std::uint8_t long_line = 0x4C;         // L
constexpr std::uint8_t binint2 = 0x4D;           // M
constexpr std::uint8_t none = 0x4E;              // N
constexpr std::uint8_t persid = 0x50;            // P
constexpr std::uint8_t binpersid = 0x51;         // Q
constexpr std::uint8_t reduce = 0x52;            // R
constexpr std::uint8_t string = 0x53;            // S
constexpr std::uint8_t binstring = 0x54;         // T
constexpr std::uint8_t short_binstring = 0x55;   // U
constexpr std::uint8_t unicode = 0x56;           // V
constexpr std::uint8_t binunicode = 0x58;        // X
constexpr std::uint8_t append = 0x61;            // a
constexpr std::uint8_t build = 0x62;             // b
constexpr std::uint8_t global = 0x63;            // c
constexpr std::uint8_t dict = 0x64;              // d
constexpr std::uint8_t empty_dict = 0x7D;        // }
constexpr std::uint8_t appends = 0x65;           // e
constexpr std::uint8_t get = 0x67;               // g
constexpr std::uint8_t binget = 0x68;            // h
constexpr std::uint8_t inst = 0x69;              // i
constexpr std::uint8_t long_binget = 0x6A;       // j
constexpr std::uint8_t list = 0x6C;              // l
constexpr std::uint8_t empty_list = 0x5D;        // ]
constexpr std::uint8_t obj = 0x6F;               // o
constexpr std::uint8_t put = 0x70;               // p
constexpr std::uint8_t binput = 0x71;            // q
constexpr std::uint8_t long_binput = 0x72;       // r
constexpr std::uint8_t setitem = 0x73;           // s
constexpr std::uint8_t tuple = 0x74;             // t
constexpr std::uint8_t empty_tuple = 0x29;       // )
constexpr std::uint8_t setitems = 0x75;          // u
constexpr std::uint8_t binfloat = 0x47;          // G
// protocol 2
constexpr std::uint8_t proto = 0x80;
constexpr std::uint8_t newobj = 0x81;
constexpr std::uint8_t ext1 = 0x82;
constexpr std::uint8_t ext2 = 0x83;
constexpr std::uint8_t ext4 = 0x84;
constexpr std::uint8_t tuple1 = 0x85;
constexpr std::uint8_t tuple2 = 0x86;
constexpr std::uint8_t tuple3 = 0x87;
constexpr std::uint8_t newtrue = 0x88;
constexpr std::uint8_t newfalse = 0x89;
constexpr std::uint8_t long1 = 0x8A;
constexpr std::uint8_t long4 = 0x8B;
// protocol 3
constexpr std::uint8_t binbytes = 0x42;          // B
constexpr std::uint8_t short_binbytes = 0x43;    // C
// protocol 4
constexpr std::uint8_t short_binunicode = 0x8C;
constexpr std::uint8_t binunicode8 = 0x8D;
constexpr std::uint8_t binbytes8 = 0x8E;
constexpr std::uint8_t empty_set = 0x8F;
constexpr std::uint8_t additems = 0x90;
constexpr std::uint8_t frozenset = 0x91;
constexpr std::uint8_t newobj_ex = 0x92;
constexpr std::uint8_t stack_global = 0x93;
constexpr std::uint8_t memoize = 0x94;
constexpr std::uint8_t frame = 0x95;
// protocol 5
constexpr std::uint8_t bytearray8 = 0x96;
constexpr std::uint8_t next_buffer = 0x97;
constexpr std::uint8_t readonly_buffer = 0x98;
}  // namespace op

/// The opcode's name as pickletools prints it, or nullptr for a byte that is no opcode.
const char* opcode_name(std::uint8_t code) {
    switch (code) {
        case op::mark: return "MARK";
        case op::stop: return "STOP";
        case op::pop: return "POP";
        case op::pop_mark: return "POP_MARK";
        case op::dup: return "DUP";
        case op::float_line: return "FLOAT";
        case op::int_line: return "INT";
        case op::binint: return "BININT";
        case op::binint1: return "BININT1";
        case op::long_line: return "LONG";
        case op::binint2: return "BININT2";
        case op::none: return "NONE";
        case op::persid: return "PERSID";
        case op::binpersid: return "BINPERSID";
        case op::reduce: return "REDUCE";
        case op::string: return "STRING";
        case op::binstring: return "BINSTRING";
        case op::short_binstring: return "SHORT_BINSTRING";
        case op::unicode: return "UNICODE";
        case op::binunicode: return "BINUNICODE";
        case op::append: return "APPEND";
        case op::build: return "BUILD";
        case op::global: return "GLOBAL";
        case op::dict: return "DICT";
        case op::empty_dict: return "EMPTY_DICT";
        case op::appends: return "APPENDS";
        case op::get: return "GET";
        case op::binget: return "BINGET";
        case op::inst: return "INST";
        case op::long_binget: return "LONG_BINGET";
        case op::list: return "LIST";
        case op::empty_list: return "EMPTY_LIST";
        case op::obj: return "OBJ";
        case op::put: return "PUT";
        case op::binput: return "BINPUT";
        case op::long_binput: return "LONG_BINPUT";
        case op::setitem: return "SETITEM";
        case op::tuple: return "TUPLE";
        case op::empty_tuple: return "EMPTY_TUPLE";
        case op::setitems: return "SETITEMS";
        case op::binfloat: return "BINFLOAT";
        case op::proto: return "PROTO";
        case op::newobj: return "NEWOBJ";
        case op::ext1: return "EXT1";
        case op::ext2: return "EXT2";
        case op::ext4: return "EXT4";
        case op::tuple1: return "TUPLE1";
        case op::tuple2: return "TUPLE2";
        case op::tuple3: return "TUPLE3";
        case op::newtrue: return "NEWTRUE";
        case op::newfalse: return "NEWFALSE";
        case op::long1: return "LONG1";
        case op::long4: return "LONG4";
        case op::binbytes: return "BINBYTES";
        case op::short_binbytes: return "SHORT_BINBYTES";
        case op::short_binunicode: return "SHORT_BINUNICODE";
        case op::binunicode8: return "BINUNICODE8";
        case op::binbytes8: return "BINBYTES8";
        case op::empty_set: return "EMPTY_SET";
        case op::additems: return "ADDITEMS";
        case op::frozenset: return "FROZENSET";
        case op::newobj_ex: return "NEWOBJ_EX";
        case op::stack_global: return "STACK_GLOBAL";
        case op::memoize: return "MEMOIZE";
        case op::frame: return "FRAME";
        case op::bytearray8: return "BYTEARRAY8";
        case op::next_buffer: return "NEXT_BUFFER";
        case op::readonly_buffer: return "READONLY_BUFFER";
        default: return nullptr;
    }
}

// ---- text helpers -------------------------------------------------------------------------

constexpr char hex_digits[] = "0123456789ABCDEF";

/// `bytes` made fit for an error message: printable ASCII is kept, every other byte becomes
/// \xHH, and long input is cut. Error messages end up in Python strings, which must be UTF-8.
std::string printable(std::string_view bytes) {
    constexpr std::size_t max_shown = 80;
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < max_shown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex_digits[c >> 4];
            out += hex_digits[c & 0xF];
        }
    }
    if (bytes.size() > max_shown) out += "...";
    return out;
}

std::string byte_hex(std::uint8_t byte) {
    return {'0', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
}

/// Strict UTF-8: no overlong forms, no surrogates (CPython writes them with 'surrogatepass'),
/// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;   // range of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

/// Appends a scalar value (not a surrogate, at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// An integer operand of the text opcodes (INT, LONG, PUT, GET).
struct IntLiteral {
    bool negative = false;
    bool fits = true;  ///< the magnitude fits in 64 bits
    std::uint64_t magnitude = 0;
};

/// Reads `text` as Python's int() does: surrounding whitespace, an optional sign, digits with
/// single underscores between them. With `any_base`, 0x/0o/0b prefixes choose the base as in
/// int(text, 0); leading zeros of a decimal number are accepted there too, because the C
/// unpickler reads INT operands with strtol, which takes them as octal.
std::optional<IntLiteral> parse_int_literal(std::string_view text, bool any_base) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    IntLiteral result;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (any_base && text.size() >= 2 && text[0] == '0') {
        const char prefix = text[1];
        if (prefix == 'x' || prefix == 'X') base = 16;
        if (prefix == 'o' || prefix == 'O') base = 8;
        if (prefix == 'b' || prefix == 'B') base = 2;
        if (base != 10) {
            text.remove_prefix(2);
            if (!text.empty() && text.front() == '_') text.remove_prefix(1);
        }
    }
    bool need_digit = true;
    for (const char c : text) {
        if (c == '_') {
            if (need_digit) return std::nullopt;
            need_digit = true;
            continue;
        }
        const int digit = digit_value(c);
        if (digit >= base) return std::nullopt;
        need_digit = false;
        const auto b = static_cast<std::uint64_t>(base);
        const auto d = static_cast<std::uint64_t>(digit);
        if (result.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / b) result.fits = false;
        result.magnitude = result.magnitude * b + d;
    }
    if (need_digit) return std::nullopt;
    return result;
}

/// The FLOAT operand, as the C unpickler reads it (PyOS_string_to_double): an optional sign,
/// then inf, infinity or nan in any case, or a decimal number with an optional exponent.
/// No whitespace, no underscores, no hexadecimal.
bool is_float_literal(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    auto equals_ignoring_case = [&](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = text[i];
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower != word[i]) return false;
        }
        return true;
    };
    if (equals_ignoring_case("inf") || equals_ignoring_case("infinity") || equals_ignoring_case("nan")) {
        return true;
    }
    std::size_t i = 0;
    auto skip_digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa_digits = skip_digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa_digits += skip_digits();
    }
    if (mantissa_digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (skip_digits() == 0) return false;
    }
    return i == text.size();
}

/// Decodes the body of a STRING operand (between its quotes) as codecs.escape_decode does.
/// Unknown escapes are kept with their backslash, as Python keeps them.
std::optional<std::string> escape_decode(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == body.size()) return std::nullopt;  // trailing backslash
        const char e = body[i];
        switch (e) {
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                if (body.size() - i < 3) return std::nullopt;
                const int high = digit_value(body[i + 1]);
                const int low = digit_value(body[i + 2]);
                if (high >= 16 || low >= 16) return std::nullopt;
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // Up to three octal digits; Python keeps the low eight bits of \400-\777.
                    int value = e - '0';
                    auto octal_follows = [&] {
                        return i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
                    };
                    for (int k = 0; k < 2 && octal_follows(); ++k) value = value * 8 + (body[++i] - '0');
                    out += static_cast<char>(value & 0xFF);
                } else {
                    out += '\\';
                    out += e;
                }
        }
    }
    return out;
}

/// Why a UNICODE operand could not be decoded.
enum class EscapeProblem { none, bad_escape, surrogate };

/// Decodes a UNICODE operand (raw-unicode-escape) into UTF-8: \uXXXX and \UXXXXXXXX are
/// escapes; a backslash before any other byte is kept together with that byte (so in \\u the
/// second backslash starts no escape); every other byte is the Latin-1 code point of the same
/// value. Surrogates, even in pairs, have no UTF-8 form (CPython keeps them as separate code
/// points) and are refused.
EscapeProblem raw_unicode_escape_decode(std::string_view line, std::string& out) {
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c != '\\' || i + 1 == line.size()) {
            append_utf8(out, c);
            continue;
        }
        const auto next = static_cast<unsigned char>(line[++i]);
        if (next != 'u' && next != 'U') {
            append_utf8(out, c);
            append_utf8(out, next);
            continue;
        }
        const std::size_t digits = next == 'u' ? 4 : 8;
        if (line.size() - (i + 1) < digits) return EscapeProblem::bad_escape;
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
            const int digit = digit_value(line[i + k]);
            if (digit >= 16) return EscapeProblem::bad_escape;
            cp = cp * 16 + static_cast<std::uint32_t>(digit);
        }
        if (cp > 0x10FFFF) return EscapeProblem::bad_escape;
        if (cp >= 0xD800 && cp <= 0xDFFF) return EscapeProblem::surrogate;
        append_utf8(out, cp);
        i += digits;  // the loop steps past the last digit
    }
    return EscapeProblem::none;
}

// ---- the object model ---------------------------------------------------------------------

enum class Type : std::uint8_t {
    none, boolean, integer, floating, text, bytes, bytearray, tuple, list, dict, set, frozenset
};

const char* type_name(Type type) {
    switch (type) {
        case Type::none: return "None";
        case Type::boolean: return "bool";
        case Type::integer: return "int";
        case Type::floating: return "float";
        case Type::text: return "str";
        case Type::bytes: return "bytes";
        case Type::bytearray: return "bytearray";
        case Type::tuple: return "tuple";
        case Type::list: return "list";
        case Type::dict: return "dict";
        case Type::set: return "set";
        case Type::frozenset: return "frozenset";
    }
    return "?";
}

/// A reference to a Python object. Scalars are fully described by their type (their value is
/// never needed); strings and containers are an index into the reader's store for their kind.
struct Value {
    Type type = Type::none;
    bool hashable = true;  ///< fixed at creation: tuples are immutable
    std::size_t index = 0;
};

/// The elements of a container in the order added; a dict holds key, value, key, value, ...
/// Equal keys are not merged: nothing reads the elements back, so values are never compared.
using Items = std::vector<Value>;

/// The memo. Picklers number their entries 0, 1, 2, ..., so those go in a vector; any other
/// index goes in an ordered map, whose cost does not depend on which integers the input picks.
/// Every key of `sparse_` is above `dense_.size()`.
class Memo {
public:
    std::uint64_t size() const { return dense_.size() + sparse_.size(); }

    void put(std::uint64_t index, Value value) {
        if (index < dense_.size()) {
            dense_[static_cast<std::size_t>(index)] = value;
        } else if (index > dense_.size()) {
            sparse_[index] = value;
        } else {
            dense_.push_back(value);
            for (auto next = sparse_.begin(); next != sparse_.end() && next->first == dense_.size();
                 next = sparse_.erase(next)) {
                dense_.push_back(next->second);
            }
        }
    }

    const Value* get(std::uint64_t index) const {
        if (index < dense_.size()) return &dense_[static_cast<std::size_t>(index)];
        const auto found = sparse_.find(index);
        return found == sparse_.end() ? nullptr : &found->second;
    }

private:
    std::vector<Value> dense_;
    std::map<std::uint64_t, Value> sparse_;
};

// ---- the reader ---------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view input) : input_(input) {}

    Result<std::string, PickleError> run() {
        while (pos_ < input_.size()) {
            start_ = pos_;
            opcode_ = static_cast<std::uint8_t>(input_[pos_++]);
            if (opcode_ == op::stop) return finish();
            if (!step()) return fail(std::move(*error_));
        }
        return fail(PickleError{PickleError::Kind::truncated, static_cast<std::ptrdiff_t>(input_.size()),
                                "no STOP opcode"});
    }

private:
    using Kind = PickleError::Kind;

    // -- errors; each returns false so that callers can `return error(...)`

    bool error(Kind kind, std::string detail) {
        error_ = PickleError{kind, static_cast<std::ptrdiff_t>(start_), std::move(detail)};
        return false;
    }
    /// An error whose detail is the current opcode's name, optionally followed by more.
    bool op_error(Kind kind, std::string_view more = {}) {
        std::string detail = opcode_name(opcode_);
        if (!more.empty()) {
            detail += ": ";
            detail += more;
        }
        return error(kind, std::move(detail));
    }

    // -- input

    std::size_t remaining() const { return input_.size() - pos_; }

    bool take(std::uint64_t count, std::string_view& out) {
        if (count > static_cast<std::uint64_t>(remaining())) return op_error(Kind::truncated);
        out = input_.substr(pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return true;
    }
    /// An unsigned little-endian integer of `width` bytes.
    bool take_uint(std::size_t width, std::uint64_t& out) {
        std::string_view bytes;
        if (!take(width, bytes)) return false;
        out = 0;
        for (std::size_t i = width; i-- > 0;) out = (out << 8) | static_cast<unsigned char>(bytes[i]);
        return true;
    }
    /// A signed 32-bit little-endian length that must not be negative.
    bool take_int32_length(std::uint64_t& out) {
        if (!take_uint(4, out)) return false;
        if (out > 0x7FFFFFFFu) return op_error(Kind::invalid_value, "negative length");
        return true;
    }
    /// A length-prefixed operand.
    bool take_counted(std::size_t width, std::string_view& out) {
        std::uint64_t length = 0;
        return take_uint(width, length) && take(length, out);
    }
    /// The bytes up to the next newline, which is consumed too.
    bool take_line(std::string_view& out) {
        const char* begin = input_.data() + pos_;
        const void* newline = std::memchr(begin, '\n', remaining());
        if (newline == nullptr) return op_error(Kind::truncated);
        const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - begin);
        out = input_.substr(pos_, length);
        pos_ += length + 1;
        return true;
    }

    // -- stack; marks split it into frames and an opcode sees only the frame above the last mark

    std::size_t frame_start() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t frame_size() const { return stack_.size() - frame_start(); }

    bool need(std::size_t count) {
        return frame_size() >= count || op_error(Kind::stack_underflow);
    }
    bool pop(Value& out) {
        if (!need(1)) return false;
        out = stack_.back();
        stack_.pop_back();
        return true;
    }
    /// The items above the last mark, which is removed.
    bool pop_mark(Items& items) {
        if (marks_.empty()) return op_error(Kind::missing_mark);
        const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back());
        items.assign(first, stack_.end());
        stack_.erase(first, stack_.end());
        marks_.pop_back();
        return true;
    }
    /// The top of the frame, which must be of `type` (the target of APPEND, SETITEM, ...).
    bool target(Type type, Items*& out) {
        if (!need(1)) return false;
        const Value& top = stack_.back();
        if (top.type != type) {
            return op_error(Kind::wrong_type,
                            std::string("needs a ") + type_name(type) + ", found " + type_name(top.type));
        }
        out = &containers_[top.index];
        return true;
    }
    bool check_hashable(const Value& value) {
        if (value.hashable) return true;
        return op_error(Kind::wrong_type, std::string("unhashable ") + type_name(value.type));
    }
    bool check_all_hashable(const Items& items) {
        for (const Value& item : items) {
            if (!check_hashable(item)) return false;
        }
        return true;
    }
    /// The items of DICT and SETITEMS: key, value, key, value, ...
    bool check_pairs(const Items& items) {
        if (items.size() % 2 != 0) return op_error(Kind::invalid_value, "odd number of items");
        for (std::size_t i = 0; i < items.size(); i += 2) {
            if (!check_hashable(items[i])) return false;
        }
        return true;
    }

    /// APPENDS, SETITEMS and ADDITEMS: adds the items above the last mark to the container
    /// below it. As in CPython's C unpickler, an empty batch only needs some item below the mark.
    bool add_batch(Type type) {
        Items items;
        if (!pop_mark(items)) return false;
        if (items.empty()) return need(1);
        const bool valid =
            type == Type::list || (type == Type::dict ? check_pairs(items) : check_all_hashable(items));
        Items* container = nullptr;
        if (!valid || !target(type, container)) return false;
        container->insert(container->end(), items.begin(), items.end());
        return true;
    }

    // The push functions return true so that they chain after the reads of their operands.
    bool push(Value value) {
        stack_.push_back(value);
        return true;
    }
    bool push_scalar(Type type) { return push(Value{type, true, 0}); }
    bool push_string(Type type, std::string data) {
        strings_.push_back(std::move(data));
        return push(Value{type, type != Type::bytearray, strings_.size() - 1});
    }
    bool push_text(std::string_view text) {
        if (!is_valid_utf8(text)) return op_error(Kind::invalid_utf8);
        return push_string(Type::text, std::string(text));
    }
    bool push_container(Type type, Items items = {}) {
        bool hashable = type == Type::frozenset;
        if (type == Type::tuple) {
            hashable = true;
            for (const Value& item : items) hashable = hashable && item.hashable;
        }
        containers_.push_back(std::move(items));
        return push(Value{type, hashable, containers_.size() - 1});
    }

    // -- memo

    bool memo_put(std::uint64_t index) {
        if (!need(1)) return false;
        memo_.put(index, stack_.back());
        return true;
    }
    bool memo_get(std::uint64_t index) {
        const Value* found = memo_.get(index);
        if (found == nullptr) return op_error(Kind::missing_memo, "index " + std::to_string(index));
        return push(*found);
    }
    /// The index operand of PUT and GET: a decimal line. Sets `index` to nullopt for a negative
    /// or huge index, which no PUT can have stored.
    bool take_line_index(std::optional<std::uint64_t>& index) {
        std::string_view line;
        if (!take_line(line)) return false;
        const auto literal = parse_int_literal(line, false);
        if (!literal) return op_error(Kind::invalid_value, printable(line));
        index.reset();
        if (literal->fits && (!literal->negative || literal->magnitude == 0)) index = literal->magnitude;
        return true;
    }

    // -- opcodes

    /// An opcode that builds an object from a class or calls a callable: with no global known,
    /// the stack can hold neither, so after its stack items are checked it always fails.
    bool needs_callable(std::size_t items, std::size_t callable_depth) {
        if (!need(items)) return false;
        const Value& callable = stack_[stack_.size() - 1 - callable_depth];
        return op_error(Kind::wrong_type,
                        std::string("needs a class or callable, found ") + type_name(callable.type));
    }

    bool global_error(std::string_view module, std::string_view name) {
        return error(Kind::unresolved_global, printable(module) + "." + printable(name));
    }

    bool step() {
        std::string_view operand;
        std::uint64_t number = 0;
        Items items;
        Value value;
        Items* target_items = nullptr;

        switch (opcode_) {
            // stream structure
            case op::proto:
                return take_uint(1, number);  // the version is not checked
            case op::frame:
                // Frames only group opcodes for buffered reading; their length must fit the input.
                return take_uint(8, number) && (number <= remaining() || op_error(Kind::truncated));

            // stack manipulation
            case op::mark:
                marks_.push_back(stack_.size());
                return true;
            case op::pop:
                // As in CPython, POP on an empty frame discards the mark itself.
                if (frame_size() == 0 && !marks_.empty()) {
                    marks_.pop_back();
                    return true;
                }
                return pop(value);
            case op::pop_mark:
                return pop_mark(items);
            case op::dup:
                return need(1) && push(stack_.back());

            // scalars
            case op::none: return push_scalar(Type::none);
            case op::newtrue:
            case op::newfalse: return push_scalar(Type::boolean);
            case op::int_line: {
                if (!take_line(operand)) return false;
                if (!parse_int_literal(operand, true)) {
                    return op_error(Kind::invalid_value, printable(operand));
                }
                // Protocol 0 writes True and False as INT 01 and 00.
                return push_scalar(operand == "01" || operand == "00" ? Type::boolean : Type::integer);
            }
            case op::long_line: {
                if (!take_line(operand)) return false;
                std::string_view digits = operand;
                if (!digits.empty() && digits.back() == 'L') digits.remove_suffix(1);
                if (!parse_int_literal(digits, true)) {
                    return op_error(Kind::invalid_value, printable(operand));
                }
                return push_scalar(Type::integer);
            }
            case op::binint1: return take(1, operand) && push_scalar(Type::integer);
            case op::binint2: return take(2, operand) && push_scalar(Type::integer);
            case op::binint: return take(4, operand) && push_scalar(Type::integer);
            case op::long1: return take_counted(1, operand) && push_scalar(Type::integer);
            case op::long4:
                return take_int32_length(number) && take(number, operand) && push_scalar(Type::integer);
            case op::float_line:
                if (!take_line(operand)) return false;
                if (!is_float_literal(operand)) return op_error(Kind::invalid_value, printable(operand));
                return push_scalar(Type::floating);
            case op::binfloat: return take(8, operand) && push_scalar(Type::floating);

            // texts
            case op::unicode: {
                if (!take_line(operand)) return false;
                std::string text;
                switch (raw_unicode_escape_decode(operand, text)) {
                    case EscapeProblem::none: break;
                    case EscapeProblem::bad_escape:
                        return op_error(Kind::invalid_value, "bad \\u or \\U escape");
                    case EscapeProblem::surrogate: return op_error(Kind::invalid_utf8, "surrogate");
                }
                return push_string(Type::text, std::move(text));
            }
            case op::short_binunicode: return take_counted(1, operand) && push_text(operand);
            case op::binunicode: return take_counted(4, operand) && push_text(operand);
            case op::binunicode8: return take_counted(8, operand) && push_text(operand);

            // byte strings; those of STRING, BINSTRING and SHORT_BINSTRING are not decoded
            case op::string: {
                if (!take_line(operand)) return false;
                const bool quoted = operand.size() >= 2 && operand.front() == operand.back() &&
                                    (operand.front() == '\'' || operand.front() == '"');
                if (!quoted) return op_error(Kind::invalid_value, "operand is not quoted");
                auto bytes = escape_decode(operand.substr(1, operand.size() - 2));
                if (!bytes) return op_error(Kind::invalid_value, "bad escape");
                return push_string(Type::bytes, std::move(*bytes));
            }
            case op::short_binstring:
            case op::short_binbytes:
                return take_counted(1, operand) && push_string(Type::bytes, std::string(operand));
            case op::binstring:
                return take_int32_length(number) && take(number, operand) &&
                       push_string(Type::bytes, std::string(operand));
            case op::binbytes:
                return take_counted(4, operand) && push_string(Type::bytes, std::string(operand));
            case op::binbytes8:
                return take_counted(8, operand) && push_string(Type::bytes, std::string(operand));
            case op::bytearray8:
                return take_counted(8, operand) && push_string(Type::bytearray, std::string(operand));

            // containers
            case op::empty_tuple: return push_container(Type::tuple);
            case op::empty_list: return push_container(Type::list);
            case op::empty_dict: return push_container(Type::dict);
            case op::empty_set: return push_container(Type::set);
            case op::tuple1:
            case op::tuple2:
            case op::tuple3: {
                const std::size_t count = static_cast<std::size_t>(opcode_ - op::tuple1) + 1;
                if (!need(count)) return false;
                items.assign(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
                stack_.resize(stack_.size() - count);
                return push_container(Type::tuple, std::move(items));
            }
            case op::tuple:
                if (!pop_mark(items)) return false;
                return push_container(Type::tuple, std::move(items));
            case op::list:
                if (!pop_mark(items)) return false;
                return push_container(Type::list, std::move(items));
            case op::dict:
                if (!pop_mark(items) || !check_pairs(items)) return false;
                return push_container(Type::dict, std::move(items));
            case op::frozenset:
                if (!pop_mark(items) || !check_all_hashable(items)) return false;
                return push_container(Type::frozenset, std::move(items));
            case op::append:
                if (!pop(value) || !target(Type::list, target_items)) return false;
                target_items->push_back(value);
                return true;
            case op::appends: return add_batch(Type::list);
            case op::setitem: {
                Value key;
                if (!pop(value) || !pop(key) || !check_hashable(key) || !target(Type::dict, target_items)) {
                    return false;
                }
                target_items->push_back(key);
                target_items->push_back(value);
                return true;
            }
            case op::setitems: return add_batch(Type::dict);
            case op::additems: return add_batch(Type::set);

            // memo
            case op::put: {
                std::optional<std::uint64_t> index;
                if (!take_line_index(index)) return false;
                if (!index) return op_error(Kind::invalid_value, "negative or huge index");
                return memo_put(*index);
            }
            case op::binput: return take_uint(1, number) && memo_put(number);
            case op::long_binput: return take_uint(4, number) && memo_put(number);
            case op::memoize: return memo_put(memo_.size());
            case op::get: {
                std::optional<std::uint64_t> index;
                if (!take_line_index(index)) return false;
                if (!index) return op_error(Kind::missing_memo, "negative or huge index");
                return memo_get(*index);
            }
            case op::binget: return take_uint(1, number) && memo_get(number);
            case op::long_binget: return take_uint(4, number) && memo_get(number);

            // globals and objects
            case op::global:
            case op::inst: {
                std::string_view name;
                if (!take_line(operand) || !take_line(name)) return false;
                return global_error(operand, name);
            }
            case op::stack_global: {
                Value module;
                Value name;
                if (!pop(name) || !pop(module)) return false;
                if (module.type != Type::text || name.type != Type::text) {
                    return op_error(Kind::wrong_type, "needs two texts");
                }
                return global_error(strings_[module.index], strings_[name.index]);
            }
            case op::reduce: return needs_callable(2, 1);     // callable, args
            case op::build: return needs_callable(2, 1);      // object, state
            case op::newobj: return needs_callable(2, 1);     // class, args
            case op::newobj_ex: return needs_callable(3, 2);  // class, args, kwargs
            case op::obj:
                if (!pop_mark(items)) return false;
                if (items.empty()) return op_error(Kind::stack_underflow);
                return op_error(Kind::wrong_type,
                                std::string("needs a class, found ") + type_name(items.front().type));

            // left out on purpose
            case op::persid:
            case op::binpersid:
            case op::ext1:
            case op::ext2:
            case op::ext4:
            case op::next_buffer:
            case op::readonly_buffer:
                return op_error(Kind::unsupported_opcode);

            default:
                return error(Kind::unknown_opcode, byte_hex(opcode_));
        }
    }

    Result<std::string, PickleError> finish() {
        Value top;
        if (!pop(top)) return fail(std::move(*error_));
        if (pos_ != input_.size()) {
            return fail(PickleError{Kind::trailing_bytes, static_cast<std::ptrdiff_t>(pos_),
                                    std::to_string(remaining()) + " byte(s)"});
        }
        switch (top.type) {
            case Type::text:
                return std::move(strings_[top.index]);
            case Type::bytes:
            case Type::bytearray:
                // A byte string holding UTF-8 counts as the text it encodes.
                if (!is_valid_utf8(strings_[top.index])) {
                    error(Kind::invalid_utf8, std::string(type_name(top.type)) + " value");
                    return fail(std::move(*error_));
                }
                return std::move(strings_[top.index]);
            default:
                error(Kind::not_text, std::string("found ") + type_name(top.type));
                return fail(std::move(*error_));
        }
    }

    std::string_view input_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;      ///< position of the opcode being evaluated
    std::uint8_t opcode_ = 0;    ///< the opcode being evaluated
    std::optional<PickleError> error_;

    Items stack_;
    std::vector<std::size_t> marks_;  ///< stack sizes at each MARK still open
    // Deques: they grow without moving what they hold, so growth costs no copy of the whole.
    std::deque<std::string> strings_;   ///< texts (valid UTF-8) and byte strings
    std::deque<Items> containers_;      ///< tuples, lists, dicts, sets and frozensets
    Memo memo_;
};

const char* kind_description(PickleError::Kind kind) {
    using Kind = PickleError::Kind;
    switch (kind) {
        case Kind::truncated: return "truncated pickle";
        case Kind::unknown_opcode: return "unknown opcode";
        case Kind::unsupported_opcode: return "unsupported opcode";
        case Kind::unresolved_global: return "unresolved global";
        case Kind::stack_underflow: return "stack underflow";
        case Kind::missing_mark: return "missing MARK";
        case Kind::missing_memo: return "missing memo entry";
        case Kind::wrong_type: return "wrong type";
        case Kind::invalid_value: return "invalid value";
        case Kind::invalid_utf8: return "invalid UTF-8";
        case Kind::not_text: return "the pickled value is not a text";
        case Kind::trailing_bytes: return "trailing bytes after STOP";
    }
    return "pickle error";
}

}  // namespace

std::string PickleError::to_string() const {
    std::string out = kind_description(kind);
    if (!detail.empty()) {
        out += ": ";
        out += detail;
    }
    if (offset >= 0) {
        out += " at byte ";
        out += std::to_string(offset);
    }
    return out;
}

std::string encode_pickle_state(std::string_view text) {
    if (static_cast<std::uint64_t>(text.size()) > std::numeric_limits<std::uint32_t>::max()) {
        panic("pickle state text longer than 4 GiB");
    }
    const auto length = static_cast<std::uint32_t>(text.size());
    std::string out;
    out.reserve(text.size() + 8);
    out += static_cast<char>(op::proto);
    out += '\x03';
    out += static_cast<char>(op::binunicode);
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
    out += text;
    out += static_cast<char>(op::stop);
    return out;
}

Result<std::string, PickleError> decode_pickle_state(std::string_view bytes) {
    return Reader(bytes).run();
}

}  // namespace quorvex::datasource
