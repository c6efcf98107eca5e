/*
 * Tests the pickle-state codec. encode_pickle_state must write one fixed byte layout, checked to
 * the byte, and decode_pickle_state must read text back from streams CPython produced, loaded from
 * a fixture file, and from hand-built streams covering each opcode family. Bad streams must be
 * refused with a PickleError whose kind and byte offset point at the opcode at fault, and whose
 * description stays printable. outcome folds a decode into one string so fixture expectations
 * compare as plain text, and the hex helpers move between that text and raw bytes.
 */
#include "datasource/pickle_state.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvex::datasource::decode_pickle_state;
using quorvex::datasource::encode_pickle_state;
using quorvex::datasource::PickleError;
using Kind = PickleError::Kind;

/// A string literal with every byte kept, NULs included. Escapes such as "\x01" "a" are split
/// where the next character is a hex digit.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    // N - 1 drops only the literal's terminating NUL; building the string from a plain const char*
    // would stop at the first embedded NUL instead.
    return std::string(literal, N - 1);
}

// Two hex digits make one byte, for example "0a" gives byte 10; the i + 1 < size condition drops
// an odd final digit, and a pair that is not hex makes std::stoi throw.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Lowercase, high nibble first: byte 0xC3 becomes "c3", the form the expected strings in these
// tests use.
std::string to_hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

/// The outcome of a decode as one comparable line: "text:<hex>" or "error:<kind>".
std::string outcome(std::string_view pickle) {
    // at() throws for a kind missing from this map, so an error kind added to PickleError fails
    // the test instead of printing a blank name.
    static const std::map<Kind, std::string> names = {
        {Kind::truncated, "truncated"},
        {Kind::unknown_opcode, "unknown_opcode"},
        {Kind::unsupported_opcode, "unsupported_opcode"},
        {Kind::unresolved_global, "unresolved_global"},
        {Kind::stack_underflow, "stack_underflow"},
        {Kind::missing_mark, "missing_mark"},
        {Kind::missing_memo, "missing_memo"},
        {Kind::wrong_type, "wrong_type"},
        {Kind::invalid_value, "invalid_value"},
        {Kind::invalid_utf8, "invalid_utf8"},
        {Kind::not_text, "not_text"},
        {Kind::trailing_bytes, "trailing_bytes"},
    };
    const auto result = decode_pickle_state(pickle);
    // The text is written as hex so that any bytes, spaces and newlines included, survive the
    // fixture's whitespace-separated fields.
    if (result.ok()) return "text:" + to_hex(result.value());
    return "error:" + names.at(result.error().kind);
}

// ---- encoding -----------------------------------------------------------------------------

TEST(PickleStateEncode, WritesProtocol3BinunicodeAndStop) {
    const struct {
        std::string text;
        std::string hex;
    } cases[] = {
        {"", "80035800000000" "2e"},
        {"p|e", "80035803000000" "707c65" "2e"},
        {"BTCUSDT", "80035807000000" "42544355534454" "2e"},
        {"bybit|candle?interval=1m&symbol=BTCUSDT",
         "80035827000000"
         "62796269747c63616e646c653f696e74657276616c3d316d2673796d626f6c3d42544355534454"
         "2e"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "80035809000000" "c3a9e282acf09f9880" "2e"},
    };
    // Each case checks the exact bytes and then the round trip through the decoder. The expected
    // hex is a seven-byte header ending in a four-byte length, then the UTF-8 payload, then one
    // closing byte; for "p|e" the length bytes are 03 00 00 00.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string state = encode_pickle_state(c.text);
        EXPECT_EQ(to_hex(state), c.hex);
        const auto decoded = decode_pickle_state(state);
        // The message after << is only evaluated when the assertion fails, so error() is only read
        // from a failed decode.
        ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
        EXPECT_EQ(decoded.value(), c.text);
    }
}

TEST(PickleStateEncode, LengthIsLittleEndianOverAllFourBytes) {
    // 0x01020304 (16909060) gives four different length bytes, so any byte-order mistake changes
    // the header.
    const std::string text(0x01020304, 'x');
    const std::string state = encode_pickle_state(text);
    // Eight extra bytes: the seven-byte header plus the closing '.'. The header ending 04 03 02 01
    // shows the least significant byte written first.
    ASSERT_EQ(state.size(), text.size() + 8);
    EXPECT_EQ(to_hex(state.substr(0, 7)), "80035804030201");
    EXPECT_EQ(state.back(), '.');
    const auto decoded = decode_pickle_state(state);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded.value(), text);
}

// ---- streams written by CPython -----------------------------------------------------------

struct FixtureCase {
    std::string name;
    // protocol is only used to label trace messages; expected has the form that outcome() returns.
    std::string protocol;
    std::string expected;
    std::string pickle;
};

/// tests/cpp/datasource/data/pickles.txt, written by tools/gen_pickle_fixtures.py.
std::vector<FixtureCase> load_fixture() {
    // QUORVEX_TEST_DATA_DIR is pasted in as a string literal; a missing file gives an empty
    // vector, which the test below turns into a failure.
    std::ifstream file(QUORVEX_TEST_DATA_DIR "/pickles.txt");
    std::vector<FixtureCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        FixtureCase c;
        std::string hex;
        // Fields are split on whitespace, so no field may hold a space, which is why the pickle is
        // stored as hex; a short line leaves the missing fields empty.
        fields >> c.name >> c.protocol >> c.expected >> hex;
        c.pickle = from_hex(hex);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Whole outcome strings are compared, so a stream must either decode to exactly the expected text
// or fail with exactly the expected kind.
TEST(PickleStateDecode, ReadsWhatCPythonWritesWithEveryProtocol) {
    const auto cases = load_fixture();
    ASSERT_FALSE(cases.empty()) << "cannot read " QUORVEX_TEST_DATA_DIR "/pickles.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " protocol " + c.protocol);
        EXPECT_EQ(outcome(c.pickle), c.expected);
    }
}

// Every proper prefix of a good stream, from zero bytes to one short of the whole, must fail as
// truncated; one extra byte after it, STOP or NUL, must fail as trailing_bytes at the offset equal
// to the original length, the first byte after STOP. Only fixture entries expected to decode to
// text join the two encoder outputs.
TEST(PickleStateDecode, EveryCutOrExtendedTextStreamIsRefused) {
    std::vector<std::string> streams = {encode_pickle_state("p|e"), encode_pickle_state("")};
    for (const auto& c : load_fixture()) {
        if (c.expected.rfind("text:", 0) == 0) streams.push_back(c.pickle);
    }
    // More than the two encoder streams means the fixture contributed at least one stream.
    ASSERT_GT(streams.size(), 2u);
    for (const auto& stream : streams) {
        SCOPED_TRACE(to_hex(stream));
        for (std::size_t length = 0; length < stream.size(); ++length) {
            const auto cut = decode_pickle_state(stream.substr(0, length));
            ASSERT_FALSE(cut.ok()) << "prefix of " << length << " bytes";
            EXPECT_EQ(cut.error().kind, Kind::truncated) << cut.error().to_string();
        }
        for (const char extra : {'.', '\0'}) {
            const auto extended = decode_pickle_state(stream + extra);
            ASSERT_FALSE(extended.ok());
            EXPECT_EQ(extended.error().kind, Kind::trailing_bytes);
            EXPECT_EQ(extended.error().offset, static_cast<std::ptrdiff_t>(stream.size()));
        }
    }
}

// ---- hand-built streams -------------------------------------------------------------------

TEST(PickleStateDecode, AcceptsTextBehindEveryKindOfOpcode) {
    // Every stream here must decode to exactly the given text. The decoder keeps only the item on
    // top of the stack at STOP, so everything built before it, from self-referencing containers
    // and memo entries to numbers and dropped items, has to be read through without error.
    const struct {
        const char* name;
        std::string stream;
        std::string text;
    } cases[] = {
        // memo
        {"list mutated after MEMOIZE, then dropped",
         bytes("\x80\x04]\x94(K\x01K\x02" "e0h\x00K\x03" "a0\x8c\x02ok."), "ok"},
        {"list appended into itself", bytes("]q\x00h\x00" "a0\x8c\x01" "a."), "a"},
        {"dict holding itself", bytes("}q\x00K\x01h\x00s0\x8c\x01" "a."), "a"},
        {"text through BINPUT/BINGET", bytes("\x8c\x02hiq\x07" "0h\x07."), "hi"},
        {"text through PUT/GET", bytes("Vhi\np7\n0g7\n."), "hi"},
        {"text through LONG_BINPUT/LONG_BINGET",
         bytes("\x8c\x02hir\x00\x00\x01\x00" "0j\x00\x00\x01\x00."), "hi"},
        {"MEMOIZE takes the number of entries as index",
         bytes("\x8c\x01" "aq\x05\x8c\x01" "b\x94" "0h\x01."), "b"},
        {"PUT 1 before PUT 0, then PUT 1 again: two entries",
         bytes("\x8c\x01" "aq\x01" "0\x8c\x01" "bq\x00" "0\x8c\x01" "cq\x01" "0\x8c\x01" "d\x94" "0h\x02."),
         "d"},
        // stack
        {"top of stack, items below ignored", bytes("NK\x01\x8c\x01" "a."), "a"},
        {"top of the frame of an open MARK", bytes("(\x8c\x01" "a."), "a"},
        {"POP, POP_MARK, DUP", bytes("\x8c\x01" "aN0(NN1" "2."), "a"},
        {"POP on an empty frame removes the MARK", bytes("\x8c\x01" "a(0."), "a"},
        {"empty batches need no container, as in CPython", bytes("\x8c\x01" "a(e(u(\x90."), "a"},
        {"FRAME header", bytes("\x80\x04\x95\x06\x00\x00\x00\x00\x00\x00\x00\x8c\x02ok\x94."), "ok"},
        {"PROTO is not checked", bytes("\x80\xff\x8c\x02ok."), "ok"},
        // every number opcode consumes exactly its operand
        {"numbers",
         bytes("(I0x1f\nI -12 \nI01\nI1_000\nL123L\nL-0b1_0\nF-1.5e3\nFnan\nF.5\nF1.\n"
               "G\x3f\xf8\x00\x00\x00\x00\x00\x00" "J\xff\xff\xff\xff" "K\x01M\x01\x02\x8a\x02\x01\x02"
               "\x8b\x01\x00\x00\x00\x05\x88\x89Nl0\x8c\x02ok."),
         "ok"},
        {"containers",
         bytes("(}(K\x01K\x02u\x8f(K\x01\x90(K\x01\x91)K\x01\x85K\x01K\x02\x86K\x01K\x02K\x03\x87"
               "(K\x01K\x02" "d}K\x03]s(K\x04\x85\x91(t]K\x05" "a](K\x06" "el0\x8c\x02ok."),
         "ok"},
        // text opcodes
        {"BINUNICODE", bytes("X\x02\x00\x00\x00ok."), "ok"},
        {"BINUNICODE8", bytes("\x8d\x02\x00\x00\x00\x00\x00\x00\x00ok."), "ok"},
        {"UNICODE escapes and Latin-1 bytes",
         bytes("V\\u00e9\\U0001F600\xe9\\x\\\\u0041\\\n."), "\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\\x\\\\u0041\\"},
        // byte strings holding UTF-8
        {"STRING escapes", bytes("S'caf\\xc3\\xa9 \\'q\\' \\101\\n\\q'\n."), "caf\xC3\xA9 'q' A\n\\q"},
        {"STRING in double quotes", bytes("S\"x\"\n."), "x"},
        {"SHORT_BINSTRING", bytes("U\x02hi."), "hi"},
        {"BINSTRING", bytes("T\x02\x00\x00\x00hi."), "hi"},
        {"BINBYTES", bytes("B\x02\x00\x00\x00hi."), "hi"},
        {"SHORT_BINBYTES", bytes("C\x02hi."), "hi"},
        {"BINBYTES8", bytes("\x8e\x02\x00\x00\x00\x00\x00\x00\x00hi."), "hi"},
        {"BYTEARRAY8", bytes("\x96\x02\x00\x00\x00\x00\x00\x00\x00hi."), "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed decode prints its description, which names the kind and position that stopped
        // it.
        const auto result = decode_pickle_state(c.stream);
        ASSERT_TRUE(result.ok()) << result.error().to_string();
        EXPECT_EQ(result.value(), c.text);
    }
}

TEST(PickleStateDecode, RefusesBadStreamsAtTheFaultyOpcode) {
    // Eight 0xFF bytes serve as an eight-byte length operand of 2^64 - 1.
    const std::string all_ones(8, '\xff');
    // The offset is where the opcode at fault starts, not where reading stopped: "VBTC" reports
    // truncation at 0, the opcode whose line never ends, while "N" reports it at 1, where a
    // further opcode was expected after the input ran out.
    const struct {
        const char* name;
        std::string stream;
        Kind kind;
        std::ptrdiff_t offset;
    } cases[] = {
        // truncation and lengths beyond the input (nothing is allocated for them)
        {"empty input", "", Kind::truncated, 0},
        {"no STOP", "N", Kind::truncated, 1},
        {"line without newline", "VBTC", Kind::truncated, 0},
        {"BINUNICODE of 4 GiB", bytes("X\xff\xff\xff\xff"), Kind::truncated, 0},
        {"BINUNICODE8 of 2^64-1", "\x8d" + all_ones, Kind::truncated, 0},
        {"BINBYTES8 of 2^64-1", "\x8e" + all_ones, Kind::truncated, 0},
        {"BYTEARRAY8 of 2^64-1", "\x96" + all_ones, Kind::truncated, 0},
        {"FRAME longer than the input", "\x95" + all_ones + "N.", Kind::truncated, 0},
        {"negative BINSTRING length", bytes("T\xff\xff\xff\xff"), Kind::invalid_value, 0},
        {"negative LONG4 length", bytes("\x8b\xff\xff\xff\xff"), Kind::invalid_value, 0},
        // opcodes
        {"unknown opcode", bytes("\xff."), Kind::unknown_opcode, 0},
        {"NUL is no opcode", bytes("\x80\x03\x00."), Kind::unknown_opcode, 2},
        {"PERSID", bytes("P1\n."), Kind::unsupported_opcode, 0},
        {"BINPERSID", bytes("NQ."), Kind::unsupported_opcode, 1},
        {"EXT1", bytes("\x82\x01."), Kind::unsupported_opcode, 0},
        {"EXT2", bytes("\x83\x01\x00."), Kind::unsupported_opcode, 0},
        {"EXT4", bytes("\x84\x01\x00\x00\x00."), Kind::unsupported_opcode, 0},
        {"NEXT_BUFFER", bytes("\x97."), Kind::unsupported_opcode, 0},
        {"READONLY_BUFFER", bytes("N\x98."), Kind::unsupported_opcode, 1},
        // globals and the opcodes that need one
        {"GLOBAL", bytes("cbuiltins\nstr\n."), Kind::unresolved_global, 0},
        {"STACK_GLOBAL", bytes("\x8c\x08" "builtins\x8c\x03str\x93."), Kind::unresolved_global, 15},
        {"INST", bytes("(ibuiltins\nstr\n."), Kind::unresolved_global, 1},
        {"STACK_GLOBAL of numbers", bytes("K\x01K\x02\x93."), Kind::wrong_type, 4},
        {"REDUCE", bytes("N)R."), Kind::wrong_type, 2},
        {"REDUCE with one item", bytes("NR."), Kind::stack_underflow, 1},
        {"BUILD", bytes("]Nb."), Kind::wrong_type, 2},
        {"NEWOBJ", bytes("N)\x81."), Kind::wrong_type, 2},
        {"NEWOBJ_EX", bytes("N)}\x92."), Kind::wrong_type, 3},
        {"OBJ", bytes("(No."), Kind::wrong_type, 2},
        {"OBJ without items", bytes("(o."), Kind::stack_underflow, 1},
        // stack and marks
        {"STOP on an empty stack", ".", Kind::stack_underflow, 0},
        {"STOP right after MARK", "N(.", Kind::stack_underflow, 2},
        {"TUPLE1 cannot reach below a MARK", bytes("N(\x85."), Kind::stack_underflow, 2},
        {"APPEND on an empty stack", "a.", Kind::stack_underflow, 0},
        {"DUP on an empty stack", "2.", Kind::stack_underflow, 0},
        {"APPENDS without MARK", "]e.", Kind::missing_mark, 1},
        {"MARK removed by POP", "N(0t.", Kind::missing_mark, 3},
        {"POP_MARK without MARK", "N1.", Kind::missing_mark, 1},
        // memo
        {"BINGET of nothing", bytes("h\x00."), Kind::missing_memo, 0},
        {"GET of another index", "Np0\n0g1\n.", Kind::missing_memo, 5},
        {"GET of a negative index", "g-1\n.", Kind::missing_memo, 0},
        {"MEMOIZE on an empty stack", bytes("\x94."), Kind::stack_underflow, 0},
        {"PUT of a negative index", "Np-1\n.", Kind::invalid_value, 1},
        {"PUT of no number", "Npx\n.", Kind::invalid_value, 1},
        // malformed operands
        {"INT of letters", "Iabc\n.", Kind::invalid_value, 0},
        {"INT of nothing", "I\n.", Kind::invalid_value, 0},
        {"INT with a double underscore", "I1__0\n.", Kind::invalid_value, 0},
        {"LONG with a stray letter", "L12x\n.", Kind::invalid_value, 0},
        {"FLOAT with a stray letter", "F1.5x\n.", Kind::invalid_value, 0},
        {"FLOAT without exponent digits", "F1e\n.", Kind::invalid_value, 0},
        {"STRING without closing quote", "S'abc\n.", Kind::invalid_value, 0},
        {"STRING without quotes", "Sabc\n.", Kind::invalid_value, 0},
        {"STRING with a short \\x escape", "S'\\x4'\n.", Kind::invalid_value, 0},
        {"STRING ending in a backslash", "S'a\\'\n.", Kind::invalid_value, 0},
        {"UNICODE with a short \\u escape", "V\\u12\n.", Kind::invalid_value, 0},
        {"UNICODE beyond U+10FFFF", "V\\U00110000\n.", Kind::invalid_value, 0},
        {"SETITEMS with a key only", bytes("}(K\x01u."), Kind::invalid_value, 4},
        {"DICT with a key only", bytes("(K\x01" "d."), Kind::invalid_value, 3},
        // types
        {"APPEND to None", bytes("NK\x01" "a."), Kind::wrong_type, 3},
        {"SETITEMS to None", bytes("N(K\x01K\x02u."), Kind::wrong_type, 6},
        {"empty APPENDS without anything below", "(e.", Kind::stack_underflow, 1},
        {"ADDITEMS to a list", "](N\x90.", Kind::wrong_type, 3},
        {"list as dict key", "}]Ns.", Kind::wrong_type, 3},
        {"tuple holding a list as dict key", bytes("}]\x85Ns."), Kind::wrong_type, 4},
        {"bytearray as dict key", "}\x96" + std::string(8, '\0') + "Ns.", Kind::wrong_type, 11},
        {"list in a set", bytes("\x8f(]\x90."), Kind::wrong_type, 3},
        {"dict in a frozenset", bytes("(}\x91."), Kind::wrong_type, 2},
        // UTF-8
        {"BINUNICODE of invalid UTF-8", bytes("X\x01\x00\x00\x00\xff."), Kind::invalid_utf8, 0},
        {"surrogate written with surrogatepass", bytes("\x8c\x03\xed\xa0\x80."), Kind::invalid_utf8, 0},
        {"overlong NUL", bytes("\x8c\x02\xc0\x80."), Kind::invalid_utf8, 0},
        {"overlong three-byte form", bytes("\x8c\x03\xe0\x9f\xbf."), Kind::invalid_utf8, 0},
        {"overlong four-byte form", bytes("\x8c\x04\xf0\x8f\xbf\xbf."), Kind::invalid_utf8, 0},
        {"beyond U+10FFFF", bytes("\x8c\x04\xf4\x90\x80\x80."), Kind::invalid_utf8, 0},
        {"invalid text inside a dropped list", bytes("(\x8c\x01\xffl0\x8c\x01" "a."), Kind::invalid_utf8, 1},
        {"UNICODE surrogate pair", "V\\ud83d\\ude00\n.", Kind::invalid_utf8, 0},
        {"bytes of invalid UTF-8", bytes("C\x01\xff."), Kind::invalid_utf8, 3},
        // STOP
        {"a number", bytes("K\x01."), Kind::not_text, 2},
        {"a tuple of text", bytes("\x8c\x01" "a\x85."), Kind::not_text, 4},
        {"byte after STOP", bytes("\x8c\x01" "a.."), Kind::trailing_bytes, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode_pickle_state(c.stream);
        // result.value() is only evaluated when the assertion fails, that is when the stream
        // unexpectedly decoded, and it shows what was accepted.
        ASSERT_FALSE(result.ok()) << "decoded to " << result.value();
        EXPECT_EQ(result.error().kind, c.kind) << result.error().to_string();
        EXPECT_EQ(result.error().offset, c.offset) << result.error().to_string();
    }
}

TEST(PickleStateDecode, DeeplyNestedContainersDoNotRecurse) {
    // A million levels is deep enough that a decoder recursing once per nesting level would risk
    // overflowing the stack.
    constexpr std::size_t depth = 1'000'000;
    // EMPTY_LIST n times, APPEND n-1 times: one list nested n deep; POP it, then a text.
    const std::string stream =
        std::string(depth, ']') + std::string(depth - 1, 'a') + "0" + encode_pickle_state("x").substr(2);
    // With n = 3, "]]]aa0" makes three lists, appends the third into the second and the second
    // into the first, then pops that one list, leaving the stack empty; substr(2) removes the
    // two-byte header from the encoder's output so its text opcode and STOP follow directly.
    const auto result = decode_pickle_state(stream);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result.value(), "x");
}

// ---- error descriptions -------------------------------------------------------------------

TEST(PickleError, DescriptionNamesKindDetailAndPosition) {
    // Details are printable ASCII whatever the input holds: they end up in Python strings.
    const auto global = decode_pickle_state(bytes("N0cmod\xff\nna\\me\n."));
    ASSERT_FALSE(global.ok());
    // The 0xFF byte of the module and the backslash of the name are both escaped as \x followed by
    // two uppercase hex digits, module and name are joined with '.', and byte 2 is where the
    // global opcode starts, after the two one-byte opcodes before it.
    EXPECT_EQ(global.error().to_string(), "unresolved global: mod\\xFF.na\\x5Cme at byte 2");

    const auto cut = decode_pickle_state(bytes("X\x05\x00\x00\x00" "ab"));
    ASSERT_FALSE(cut.ok());
    // The length operand asks for 5 bytes but only 2 follow, so the error names the opcode and the
    // byte where it starts.
    EXPECT_EQ(cut.error().to_string(), "truncated pickle: BINUNICODE at byte 0");

    // An offset of -1 ties the error to no position, so the description must leave out "at byte"
    // and still say something.
    const PickleError whole{Kind::not_text, -1, ""};
    EXPECT_EQ(whole.to_string().find("at byte"), std::string::npos);
    EXPECT_FALSE(whole.to_string().empty());
}

}  // namespace
