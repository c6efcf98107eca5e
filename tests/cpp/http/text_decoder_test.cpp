/*
 * Tests the HTTP text decoder: encoding label lookup, charset extraction from a Content-Type
 * value, the body rule that weighs a byte order mark against the label, and the decoders for
 * UTF-8, UTF-16, the single-byte encodings and the multi-byte encodings. Expected text is written
 * as UTF-32 literals and turned into UTF-8 by a local encoder. Both sides are compared in escaped
 * form so that a failure prints readable bytes. The label and single-byte tests read the encoding
 * data files at run time and use them as the oracle, while the multi-byte tests run whole
 * reference files through decode and report the first line that differs.
 */
#include "http/text_decoder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::http {
namespace {

// The WHATWG tables the build compiles in serve as the oracle for labels and single-byte indexes.
const std::string kEncodingData = QUORVEX_TEST_DATA_DIR "/../../../../data/whatwg-encoding/";
// Directory of paired files: "<stem>_in.txt" holds the input and "<stem>_in_ref.txt" holds the
// expected UTF-8 output for the parameterized multi-byte test.
const std::string kDecodeTests = QUORVEX_TEST_DATA_DIR "/encoding/";

// Reads the whole file as raw bytes; binary mode keeps CR and LF as they are. A missing file gives
// an empty string and a non-fatal failure, so callers that need content check for empty
// themselves.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(file.good()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Encodes code points to UTF-8 with no validity check, so expectations can be written as U""
// literals. The byte count (1 to 4) is chosen by the code point's range.
std::string utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
        const auto cp = static_cast<std::uint32_t>(c);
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
    return out;
}

/// Readable form of bytes for failure messages: printable ASCII as is, the rest as \xNN.
std::string escaped(std::string_view bytes) {
    // Example: "a\xE9" becomes the six characters a\xE9, which a failure message can show
    // unambiguously.
    std::ostringstream out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well (as \x5C), so a real backslash in the data can never be
        // mistaken for the start of an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out << c;
        } else {
            // Each nibble indexes the digit table: 0xE9 gives kHex[14] 'E' and kHex[9] '9'.
            static constexpr char kHex[] = "0123456789ABCDEF";
            out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xF];
        }
    }
    return out.str();
}

// Views into string literals, which live for the whole program, so a vector of cases can hold them
// without copies.
struct DecodeCase {
    Encoding encoding;
    std::string_view input;
    std::u32string_view expected;
};

// Uses EXPECT, so every failing case in the list is reported, not only the first one; the message
// names the encoding and shows the escaped input.
void expect_decodes(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(decode(c.encoding, c.input)), escaped(utf8(c.expected)))
            << encoding_name(c.encoding) << " input \"" << escaped(c.input) << '"';
    }
}

// --- Labels --------------------------------------------------------------------------------

TEST(TextDecoderLabels, GetAnEncoding) {
    // Each label paired with the canonical name it must resolve to. The cases cover surrounding
    // ASCII whitespace (tab, LF, FF, CR, space), case-insensitivity, aliases that map to another
    // encoding, and labels that map to the replacement encoding.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"utf-8", "UTF-8"},
        {" UTF8 ", "UTF-8"},
        {"\t\n\f\r unicode-1-1-utf-8\r\n", "UTF-8"},
        {"iso-8859-1", "windows-1252"},
        {"latin1", "windows-1252"},
        {"US-ASCII", "windows-1252"},
        {"utf-16", "UTF-16LE"},
        {"UTF-16BE", "UTF-16BE"},
        {"gb2312", "GBK"},
        {"GB18030", "gb18030"},
        {"x-sjis", "Shift_JIS"},
        {"iso-8859-8", "ISO-8859-8"},
        {"logical", "ISO-8859-8-I"},
        {"iso-2022-kr", "replacement"},
        {"hz-gb-2312", "replacement"},
        {"x-user-defined", "x-user-defined"},
        {"866", "IBM866"},
    };
    for (const auto& [label, name] : cases) {
        const auto encoding = encoding_for_label(label);
        // ASSERT stops the test here, because dereferencing an empty optional on the next line
        // would be undefined.
        ASSERT_TRUE(encoding.has_value()) << escaped(label);
        EXPECT_EQ(encoding_name(*encoding), name) << escaped(label);
    }
}

TEST(TextDecoderLabels, UnknownLabels) {
    // Labels that must be rejected. The embedded-NUL case gives an explicit length of 6 so the NUL
    // is part of the label; a plain literal would stop before it.
    const std::string_view labels[] = {
        "", " \t ", "utf-7", "utf 8", "utf-8\v",  // vertical tab is not ASCII whitespace
        std::string_view("utf-8\0", 6), "utf-88", "utf", "unicode-1-1",
        "\xE2\x84\xAAoi8-r",  // KELVIN SIGN folds to "k" only under Unicode rules
        "iso-8859-1;", "\"utf-8\"",
    };
    for (const std::string_view label : labels) {
        EXPECT_FALSE(encoding_for_label(label).has_value()) << escaped(label);
    }
}

// Every label of the label table, in upper case too, gives the encoding listed with it.
TEST(TextDecoderLabels, WholeLabelTable) {
    // Finds each entry by plain string search instead of parsing JSON. This relies on every entry
    // listing its "labels" array before its "name".
    const std::string json = read_file(kEncodingData + "encodings.json");
    // Returns the text between the first quote at or after `from` and the next quote; there is no
    // escape handling, which the label and name strings do not need.
    const auto quoted_after = [&json](std::size_t from) {
        const std::size_t open = json.find('"', from);
        return json.substr(open + 1, json.find('"', open + 1) - open - 1);
    };
    std::size_t labels_seen = 0;
    std::size_t names_seen = 0;
    // Each "labels" key starts one entry, and `close` is the ']' ending that entry's array. The
    // encoding name is the first "name" value found after that bracket.
    for (std::size_t at = json.find("\"labels\""); at != std::string::npos; at = json.find("\"labels\"", at + 1)) {
        const std::size_t close = json.find(']', at);
        const std::string name = quoted_after(json.find(':', json.find("\"name\"", close)));
        ++names_seen;
        // `q` is the opening quote of a label. The step finds that label's closing quote and then
        // the next opening quote. The loop ends once that quote lies past the array's ']'.
        for (std::size_t q = json.find('"', json.find('[', at)); q < close; q = json.find('"', json.find('"', q + 1) + 1)) {
            const std::string label = quoted_after(q);
            std::string upper = label;
            // Upper-cases ASCII letters only, so the lookup is also checked for case-insensitivity
            // in the direction the table does not list.
            for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            ++labels_seen;
            for (const std::string& form : {label, upper}) {
                const auto encoding = encoding_for_label(form);
                ASSERT_TRUE(encoding.has_value()) << form;
                EXPECT_EQ(encoding_name(*encoding), name) << form;
            }
        }
    }
    // The exact entry count and the lower bound on labels catch a truncated file or a scan that
    // stopped early, which would otherwise pass with fewer checks.
    EXPECT_EQ(names_seen, 40u);
    EXPECT_GT(labels_seen, 200u);
}

// --- Content-Type --------------------------------------------------------------------------

TEST(TextDecoderContentType, CharsetParameter) {
    // Each Content-Type paired with the charset value it should yield, or nullopt. Values come
    // back exactly as written: quotes are removed and backslash escapes are resolved, but the
    // value is neither case-folded nor checked as a label.
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
        {"text/html; charset=\"ISO-8859-1\"", "ISO-8859-1"},
        {"text/plain;charset=utf-8;charset=koi8-r", "utf-8"},  // the first one wins
        {"Text/HTML; CHARSET=Shift_JIS", "Shift_JIS"},          // value keeps its case
        {" \t text/html ; charset=gbk \r\n", "gbk"},
        {"text/html;charset=utf-8 ;format=flowed", "utf-8"},
        {"text/html;charset= utf-8", " utf-8"},  // leading whitespace of a value stays
        {"text/html;foo;charset=big5", "big5"},   // a parameter without '=' is skipped
        {"text/html;charset=;charset=big5", "big5"},
        {"text/html;charset=\"\";charset=big5", ""},  // an empty quoted value still counts
        {"text/html;charset=\"utf\\\"8\\\\\"", "utf\"8\\"},
        {"text/html;charset=\"utf-8", "utf-8"},        // unterminated quote
        {"text/html;charset=\"utf-8\\", "utf-8\\"},   // trailing backslash is kept
        {"text/html;charset=\"utf-8\" junk;x=y", "utf-8"},
        {"text/html;charset=\"a;b\"", "a;b"},
        {"text/html;charset=\xE9", "\xE9"},  // bytes 0x80-0xFF are allowed in values
        // No charset parameter to be had.
        {"text/html", std::nullopt},
        {"text/html;", std::nullopt},
        {"text/html;charset", std::nullopt},
        {"text/html;charset=", std::nullopt},
        {"text/html;charset= ", std::nullopt},
        {"text/html;charset =utf-8", std::nullopt},           // "charset " is not a token
        {"text/html;charset=\"utf\x7F-8\";", std::nullopt},  // DEL is not allowed in a value
        {"text/html;charsets=utf-8", std::nullopt},
        // Not a MIME type.
        {"", std::nullopt},
        {"text", std::nullopt},
        {"text;charset=utf-8", std::nullopt},
        {"/html;charset=utf-8", std::nullopt},
        {"text/;charset=utf-8", std::nullopt},
        {"text/ ;charset=utf-8", std::nullopt},
        {"te xt/html;charset=utf-8", std::nullopt},
        {"text/ht(ml);charset=utf-8", std::nullopt},
        {"text/html charset=utf-8", std::nullopt},
        {"t\xE9xt/html;charset=utf-8", std::nullopt},
    };
    for (const auto& [content_type, expected] : cases) {
        const auto charset = charset_from_content_type(content_type);
        // Compares presence first and stops on a mismatch, so the dereference on the next line
        // only runs when both sides hold a value.
        ASSERT_EQ(charset.has_value(), expected.has_value()) << escaped(content_type);
        if (expected) {
            EXPECT_EQ(*charset, *expected) << escaped(content_type);
        }
    }
}

// --- The body rule -------------------------------------------------------------------------

TEST(TextDecoderBody, LabelBomAndFallback) {
    using namespace std::string_view_literals;
    // A missing content_type stands for a response without the header, which the decoder must
    // treat like an unusable one: UTF-8 unless there is a byte order mark.
    struct BodyCase {
        std::optional<std::string_view> content_type;
        std::string_view body;
        std::u32string_view expected;
    };
    // Cases ordered by rule: no header or an unknown or empty label falls back to UTF-8. A label
    // outside visible ASCII, or a value that is not a MIME type, is ignored. A byte order mark
    // overrides the label, and only the first one is dropped. A partial byte order mark is decoded
    // as ordinary bytes.
    const std::vector<BodyCase> cases = {
        {std::nullopt, "h\xC3\xA9", U"h\u00E9"},
        {std::nullopt, "h\xE9", U"h\uFFFD"},
        {"application/json", "{\"a\":\"\xE2\x82\xAC\"}", U"{\"a\":\"\u20AC\"}"},
        // iso-8859-1 is windows-1252, where 0x80 is the euro sign.
        {"text/html; charset=iso-8859-1", "\x80\xE9", U"\u20AC\u00E9"},
        {"text/html;\tcharset=\"KOI8-R\"", "\xC1", U"\u0430"},
        {"text/plain; charset=klingon", "\xC3\xA9", U"\u00E9"},  // unknown label: UTF-8
        {"text/plain; charset=\"\"", "\xC3\xA9", U"\u00E9"},
        {"text/plain; charset=utf-16", "h\x00i\x00"sv, U"hi"},
        {"text/plain; charset=iso-2022-kr", "anything", U"\uFFFD"},
        {"text/plain; charset=iso-2022-kr", "", U""},
        // Not visible ASCII (or not a MIME type): the header is ignored.
        {"text/html; charset=windows-1252; x=\xE9", "\xE9", U"\uFFFD"},
        {"text/html; charset=windows-1252\x01", "\xE9", U"\uFFFD"},
        {"text/html\r\n; charset=windows-1252", "\xE9", U"\uFFFD"},
        {"charset=windows-1252", "\xE9", U"\uFFFD"},
        // A byte order mark beats the label and is dropped, once.
        {"text/html; charset=windows-1252", "\xFF\xFEh\x00\xE9\x00"sv, U"h\u00E9"},
        {"text/html; charset=windows-1252", "\xFE\xFF\x00h\x00\xE9"sv, U"h\u00E9"},
        {"text/html; charset=utf-16le", "\xEF\xBB\xBFh\xC3\xA9", U"h\u00E9"},
        {"text/html; charset=shift_jis", "\xEF\xBB\xBF\xEF\xBB\xBF", U"\uFEFF"},
        {"text/html; charset=iso-2022-kr", "\xFE\xFF\x00h"sv, U"h"},
        {std::nullopt, "\xEF\xBB\xBF", U""},
        {std::nullopt, "\xFF\xFE", U""},
        // Half a byte order mark is no byte order mark.
        {std::nullopt, "\xEF\xBB", U"\uFFFD"},
        {"text/html; charset=windows-1252", "\xEF\xBB", U"\u00EF\u00BB"},
        {"text/html; charset=windows-1252", "\xFF", U"\u00FF"},
        // Long enough for the block-wise ASCII scan, with the first non-ASCII byte past a block.
        {std::nullopt, "0123456789012345678901234567890123456789012345678901234567890123456789", U"0123456789012345678901234567890123456789012345678901234567890123456789"},
        {std::nullopt, "0123456789012345678901234567890123456789012345678901234567890123456789\xC3\xA9", U"0123456789012345678901234567890123456789012345678901234567890123456789\u00E9"},
        {std::nullopt, "\xEF\xBB\xBF" "0123456789012345678901234567890123456789012345678901234567890123456789\xE9", U"0123456789012345678901234567890123456789012345678901234567890123456789\uFFFD"},
    };
    // Runs each case through both decode_body overloads: the view overload and the one that takes
    // ownership of a std::string.
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(decode_body(c.content_type, c.body)), escaped(utf8(c.expected)))
            << (c.content_type ? escaped(*c.content_type) : "(no content type)") << " body \"" << escaped(c.body)
            << '"';
        // Handing over the bytes changes nothing but the copying; the ASCII flag describes the result.
        bool ascii = false;
        // The owning overload must give the same text, and its out-parameter must say whether the
        // decoded UTF-8 is pure ASCII. That is checked against is_ascii of the expected result,
        // not of the input.
        const std::string taken = decode_body(c.content_type, std::string(c.body), ascii);
        EXPECT_EQ(escaped(taken), escaped(utf8(c.expected))) << escaped(c.body);
        EXPECT_EQ(ascii, is_ascii(utf8(c.expected))) << escaped(c.body);
    }
}

TEST(TextDecoderBody, DecodeLeavesByteOrderMarks) {
    // Unlike decode_body, decode with an explicit encoding keeps a leading byte order mark as
    // U+FEFF in the output, for UTF-8 and UTF-16LE alike.
    EXPECT_EQ(decode(Encoding::utf_8, "\xEF\xBB\xBFx"), utf8(U"\uFEFFx"));
    EXPECT_EQ(decode(Encoding::utf_16le, std::string_view("\xFF\xFEx\x00", 4)), utf8(U"\uFEFFx"));
}

// --- UTF-8 ---------------------------------------------------------------------------------

TEST(TextDecoderUtf8, MalformedSequencesBecomeOneReplacementPerMaximalSubpart) {
    // Each ill-formed stretch gives one U+FFFD per maximal subpart. A lead byte followed by a byte
    // that cannot continue it yields one replacement, and decoding restarts at the interrupting
    // byte. A byte that can never begin or continue a valid sequence yields its own replacement.
    expect_decodes({
        {Encoding::utf_8, "", U""},
        {Encoding::utf_8, std::string_view("a\0b", 3), std::u32string_view(U"a\0b", 3)},
        {Encoding::utf_8, "\xC2\x80\xDF\xBF", U"\u0080\u07FF"},
        {Encoding::utf_8, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", U"\u0800\uD7FF\uE000\uFFFF"},
        {Encoding::utf_8, "\xF0\x90\x80\x80\xF0\x9F\x92\xA9\xF4\x8F\xBF\xBF", U"\U00010000\U0001F4A9\U0010FFFF"},
        // Bytes that never start a sequence.
        {Encoding::utf_8, "\x80", U"\uFFFD"},
        {Encoding::utf_8, "\xBF\x80", U"\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xC0\xAF", U"\uFFFD\uFFFD"},  // overlong '/'
        {Encoding::utf_8, "\xC1\xBF", U"\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xF5\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xFE\xFF", U"\uFFFD\uFFFD"},
        // Second-byte limits: overlong forms, surrogates, above U+10FFFF.
        {Encoding::utf_8, "\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xE0\x9F\xBF", U"\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xF0\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {Encoding::utf_8, "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        // Truncated sequences: one replacement each, the interrupting byte starts afresh.
        {Encoding::utf_8, "\xC2", U"\uFFFD"},
        {Encoding::utf_8, "\xC2\x41", U"\uFFFDA"},
        {Encoding::utf_8, "\xE0\xA0", U"\uFFFD"},
        {Encoding::utf_8, "\xE0\xA0\x41", U"\uFFFDA"},
        {Encoding::utf_8, "\xE1\x80\xE1\x80\x80", U"\uFFFD\u1000"},
        {Encoding::utf_8, "\xF0\x9F\x92", U"\uFFFD"},
        {Encoding::utf_8, "\xF0\x9F\x92\xC3\xA9", U"\uFFFD\u00E9"},
        {Encoding::utf_8, "\xF1\x80\x80\xF0\x9F\x92\xA9", U"\uFFFD\U0001F4A9"},
        // The example of Unicode's "U+FFFD substitution of maximal subparts".
        {Encoding::utf_8, "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    });
}

// Errors and well-formed text at every offset around the 8-byte ASCII stride.
TEST(TextDecoderUtf8, BulkCopyKeepsEveryByteInPlace) {
    // Offsets 0 to 70 move the truncated sequence, the euro sign and the four-byte sequence
    // through every alignment against an 8-byte stride several times. A bulk ASCII copy that
    // dropped or shifted bytes at a block edge would show up at some offset.
    for (std::size_t offset = 0; offset <= 70; ++offset) {
        const std::string ascii(offset, 'a');
        // "\xE2\x82" cut off by 'b' must give exactly one U+FFFD. The nine b's are then followed
        // by a complete three-byte sequence, so a stride boundary can fall inside it at some
        // offsets.
        const std::string input = ascii + "\xE2\x82" + "bbbbbbbbb\xE2\x82\xAC" + ascii + "\xF0\x9F\x92\xA9" + ascii;
        const std::string expected = ascii + utf8(U"\uFFFDbbbbbbbbb\u20AC") + ascii + utf8(U"\U0001F4A9") + ascii;
        EXPECT_EQ(decode(Encoding::utf_8, input), expected) << "offset " << offset;
    }
}

// --- UTF-16 --------------------------------------------------------------------------------

TEST(TextDecoderUtf16, SurrogatesAndOddLengths) {
    using namespace std::string_view_literals;
    // UTF-16 cases: a valid surrogate pair gives one code point. A lone or reversed surrogate
    // gives U+FFFD, and the next unit is read afresh. A trailing odd byte gives one U+FFFD, which
    // merges with a pending leading surrogate into a single error.
    expect_decodes({
        {Encoding::utf_16le, "h\0i\0"sv, U"hi"},
        {Encoding::utf_16be, "\0h\0i"sv, U"hi"},
        {Encoding::utf_16le, "\xE9\0\xAC\x20\xFF\xFF"sv, U"\u00E9\u20AC\uFFFF"},
        {Encoding::utf_16le, "\x3D\xD8\xA9\xDC"sv, U"\U0001F4A9"},
        {Encoding::utf_16be, "\xD8\x3D\xDC\xA9"sv, U"\U0001F4A9"},
        {Encoding::utf_16be, "\xDB\xFF\xDF\xFF"sv, U"\U0010FFFF"},
        {Encoding::utf_16le, "\xA9\xDC"sv, U"\uFFFD"},                  // lone trailing surrogate
        {Encoding::utf_16le, "\x3D\xD8"sv, U"\uFFFD"},                  // leading surrogate at the end
        {Encoding::utf_16le, "\x3D\xD8" "a\0"sv, U"\uFFFDa"},          // ... followed by a non-surrogate
        {Encoding::utf_16le, "\x3D\xD8\x3D\xD8\xA9\xDC"sv, U"\uFFFD\U0001F4A9"},
        {Encoding::utf_16be, "\xDC\xA9\xD8\x3D"sv, U"\uFFFD\uFFFD"},
        {Encoding::utf_16le, "a"sv, U"\uFFFD"},                         // odd byte
        {Encoding::utf_16le, "a\0b"sv, U"a\uFFFD"},
        {Encoding::utf_16be, "\0a\xD8\x3D\xDC"sv, U"a\uFFFD"},           // surrogate and odd byte: one error
        {Encoding::utf_16le, ""sv, U""},
    });
}

// --- Single-byte encodings -----------------------------------------------------------------

std::map<unsigned, std::uint32_t> read_index(const std::string& path) {
    // Maps pointer to code point. The first field is read as decimal. The field after the tab is
    // read as hexadecimal by stoul, which accepts a "0x" prefix and ignores anything after the
    // digits. Pointers absent from the map are unmapped.
    std::map<unsigned, std::uint32_t> index;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        // Blank lines and '#' comment lines carry no mapping and are skipped.
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        index[static_cast<unsigned>(std::stoul(line.substr(0, tab)))] =
            static_cast<std::uint32_t>(std::stoul(line.substr(tab + 1), nullptr, 16));
    }
    return index;
}

TEST(TextDecoderSingleByte, EveryByteOfEveryEncodingMatchesItsIndex) {
    std::string all_bytes;
    // All 256 byte values in order, so one decode call covers the whole range after the
    // single-byte checks below.
    for (int byte = 0; byte < 256; ++byte) all_bytes += static_cast<char>(byte);
    // Walks the Encoding values from ibm866 to x_mac_cyrillic inclusive, which relies on the
    // single-byte encodings being declared contiguously in that order.
    for (auto e = static_cast<int>(Encoding::ibm866); e <= static_cast<int>(Encoding::x_mac_cyrillic); ++e) {
        const auto encoding = static_cast<Encoding>(e);
        std::string file(encoding_name(encoding));
        // ISO-8859-8-I decodes with the same index as ISO-8859-8, so both read one file.
        if (file == "ISO-8859-8-I") file = "ISO-8859-8";
        // The data files are named after the lower-cased encoding name, e.g. "index-ibm866.txt".
        for (char& c : file) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const auto index = read_index(kEncodingData + "index-" + file + ".txt");
        // read_file only records a failure, so an empty map here means the file was missing and
        // the comparisons below would be meaningless.
        ASSERT_FALSE(index.empty()) << file;

        std::u32string expected;
        // Bytes 0x00 to 0x7F must decode to themselves in every single-byte encoding.
        for (char32_t byte = 0; byte < 0x80; ++byte) expected += byte;
        // Byte 0x80+pointer maps to the index entry for that pointer, e.g. byte 0x85 uses pointer
        // 5. A pointer missing from the index must give U+FFFD.
        for (unsigned pointer = 0; pointer < 128; ++pointer) {
            const auto found = index.find(pointer);
            const char32_t code_point = found == index.end() ? U'\uFFFD' : static_cast<char32_t>(found->second);
            expected += code_point;
            // Each high byte is decoded on its own first, so a mismatch names the exact byte
            // instead of failing only the long run at the end.
            EXPECT_EQ(decode(encoding, std::string(1, static_cast<char>(0x80 + pointer))), utf8({&code_point, 1}))
                << file << " byte 0x" << std::hex << 0x80 + pointer;
        }
        EXPECT_EQ(decode(encoding, all_bytes), utf8(expected)) << file;
    }
}

TEST(TextDecoderSingleByte, XUserDefinedMapsHighBytesToPrivateUse) {
    // Bytes up to 0x7F map to themselves; each byte from 0x80 maps to U+F700 plus the byte, so
    // 0x80 gives U+F780 and 0xFF gives U+F7FF.
    expect_decodes({
        {Encoding::x_user_defined, "a\x7F\x80\xC1\xFF", U"a\x7F\uF780\uF7C1\uF7FF"},
    });
}

// --- Multi-byte encodings ------------------------------------------------------------------

struct DecodeTestFile {
    // File name prefix shared by the "_in.txt" and "_in_ref.txt" pair.
    const char* stem;
    Encoding encoding;
};

// gtest finds this through argument-dependent lookup and uses it to print the parameter in test
// names and failure output, instead of dumping the struct's raw bytes.
void PrintTo(const DecodeTestFile& file, std::ostream* out) { *out << file.stem << " as " << encoding_name(file.encoding); }

// Empty fixture, present only so the test can take a DecodeTestFile parameter.
class TextDecoderIndexFiles : public testing::TestWithParam<DecodeTestFile> {};

TEST_P(TextDecoderIndexFiles, DecodesToReference) {
    const auto [stem, encoding] = GetParam();
    const std::string input = read_file(kDecodeTests + stem + "_in.txt");
    const std::string expected = read_file(kDecodeTests + stem + "_in_ref.txt");
    // Guards against a missing input file, which would otherwise decode to an empty string and
    // could compare equal to an equally missing reference.
    ASSERT_FALSE(input.empty());
    const std::string actual = decode(encoding, input);
    // The common case returns at once; the line-by-line walk below only runs to explain a failure.
    if (actual == expected) return;
    // Point at the first line that differs instead of printing kilobytes.
    std::istringstream actual_lines(actual), expected_lines(expected), input_lines(input);
    std::string a, e, in;
    // Walks the expected output line by line, alongside the actual output and the input. FAIL()
    // returns from the test, so only the first differing line is reported.
    for (int line = 1; std::getline(expected_lines, e); ++line) {
        std::getline(actual_lines, a);
        std::getline(input_lines, in);
        if (a != e) {
            FAIL() << stem << " line " << line << ": input \"" << escaped(in) << "\" gave \"" << escaped(a)
                   << "\", expected \"" << escaped(e) << '"';
        }
    }
    // Reached when every expected line matched but the totals differ, for instance extra output
    // after the last expected line.
    FAIL() << stem << ": output has " << actual.size() << " bytes, expected " << expected.size();
}

// The gb18030 file is also run as gbk, and the jis0208 and jis0212 files both as euc_jp, so each
// decoder meets each reference file that applies to it.
INSTANTIATE_TEST_SUITE_P(TextDecoder, TextDecoderIndexFiles,
                         testing::Values(DecodeTestFile{"big5", Encoding::big5},
                                         DecodeTestFile{"euc_kr", Encoding::euc_kr},
                                         DecodeTestFile{"gb18030", Encoding::gb18030},
                                         DecodeTestFile{"gb18030", Encoding::gbk},
                                         DecodeTestFile{"jis0208", Encoding::euc_jp},
                                         DecodeTestFile{"jis0212", Encoding::euc_jp},
                                         DecodeTestFile{"shift_jis", Encoding::shift_jis},
                                         DecodeTestFile{"iso_2022_jp", Encoding::iso_2022_jp}),
                         [](const testing::TestParamInfo<DecodeTestFile>& param) {
                             // Stems repeat across instances (gb18030 appears twice), so the
                             // parameter index is appended to keep the generated test names
                             // unique.
                             return std::string(param.param.stem) + "_" + std::to_string(param.index);
                         });

TEST(TextDecoderMultiByte, Gb18030FourByteRangesAndErrors) {
    // GBK must decode exactly like gb18030 here, four-byte sequences included, so every case runs
    // for both.
    for (const Encoding encoding : {Encoding::gb18030, Encoding::gbk}) {
        // Four-byte pointers follow from the bytes: for 81 35 F4 37,
        // ((0*10+5)*126+(0xF4-0x81))*10+7 = (630+115)*10+7 = 7457, the pointer named in the
        // comment. Pointers inside an unmapped gap give U+FFFD.
        expect_decodes({
            {encoding, "a\x80", U"a\u20AC"},
            {encoding, "\xA3\xA0", U"\u3000"},
            {encoding, "\x81\x41", U"\u4E04"},
            {encoding, "\x81\x30\x81\x30", U"\u0080"},        // pointer 0
            {encoding, "\x81\x35\xF4\x37", U"\uE7C7"},        // pointer 7457
            {encoding, "\x84\x31\xA4\x39", U"\uFFFF"},        // pointer 39419
            {encoding, "\x84\x31\xA5\x30", U"\uFFFD"},        // pointer 39420: none
            {encoding, "\x8F\x39\xFE\x39", U"\uFFFD"},        // pointer 188999: none
            {encoding, "\x90\x30\x81\x30", U"\U00010000"},    // pointer 189000
            {encoding, "\xE3\x32\x9A\x35", U"\U0010FFFF"},    // pointer 1237575
            {encoding, "\xE3\x32\x9A\x36", U"\uFFFD"},
            {encoding, "\xFE\x39\xFE\x39", U"\uFFFD"},
            // A bad byte gives back what it can: after a bad fourth byte, the second, third and
            // fourth bytes are read again.
            {encoding, "\x81\x30\x81\x41", U"\uFFFD0\u4E04"},
            {encoding, "\x81\x30\x81\x30\x81\x30\x81\xFF", U"\u0080\uFFFD0\uFFFD"},
            {encoding, "\x81\x30\x41", U"\uFFFD0A"},
            {encoding, "\x81\x30\xFF", U"\uFFFD0\uFFFD"},
            {encoding, "\x81\x7F", U"\uFFFD\x7F"},
            {encoding, "\x81\xFF", U"\uFFFD"},
            {encoding, "\xFF", U"\uFFFD"},
            {encoding, "\x81", U"\uFFFD"},
            {encoding, "\x81\x30", U"\uFFFD"},
            {encoding, "\x81\x30\x81", U"\uFFFD"},
        });
    }
}

TEST(TextDecoderMultiByte, Big5) {
    // A Big5 lead byte with a trail byte that is ASCII but unmapped gives U+FFFD, and the ASCII
    // byte is read again. A trail byte that is neither a valid trail nor ASCII is consumed into
    // the error. Some pointers decode to two code points, a base letter and a combining mark.
    expect_decodes({
        {Encoding::big5, "\x87\x40", U"\u43F0"},      // pointer 942, the first
        {Encoding::big5, "\x87\x45", U"\U00027267"},  // beyond the BMP
        {Encoding::big5, "\x88\x62\x88\x64\x88\xA3\x88\xA5", U"\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
        {Encoding::big5, "\x81\x40", U"\uFFFD@"},  // unmapped, ASCII trail read again
        {Encoding::big5, "\xA1\x80", U"\uFFFD"},   // not a trail byte, not ASCII: swallowed
        {Encoding::big5, "\xC8\xF4", U"\uFFFD"},  // pointer 11293: none
        {Encoding::big5, "\x80\xFF", U"\uFFFD\uFFFD"},
        {Encoding::big5, "ab\xA4", U"ab\uFFFD"},
    });
}

TEST(TextDecoderMultiByte, EucJp) {
    // 0x8E introduces a half-width katakana byte, and 0x8F a three-byte JIS X 0212 sequence. After
    // an error inside a 0x8F sequence, the next pair decodes as JIS X 0208 again, and an ASCII
    // trail byte is re-read rather than lost.
    expect_decodes({
        {Encoding::euc_jp, "\xA4\xA2", U"\u3042"},
        {Encoding::euc_jp, "\x8E\xA1\x8E\xDF", U"\uFF61\uFF9F"},
        {Encoding::euc_jp, "\x8E\xE0", U"\uFFFD"},
        {Encoding::euc_jp, "\x8E\x41", U"\uFFFDA"},
        {Encoding::euc_jp, "\x8F\xB0\xA1", U"\u4E02"},             // JIS X 0212
        {Encoding::euc_jp, "\x8F\xA1\xA1\xA4\xA2", U"\uFFFD\u3042"},  // back to JIS X 0208 after an error
        {Encoding::euc_jp, "\x8F\xFE\xFE", U"\uFFFD"},
        {Encoding::euc_jp, "\x8F\xA1", U"\uFFFD"},
        {Encoding::euc_jp, "\xA4\x41", U"\uFFFDA"},
        {Encoding::euc_jp, "\xFE\xFE", U"\uFFFD"},
        {Encoding::euc_jp, "\x80\xA0\xFF", U"\uFFFD\uFFFD\uFFFD"},
    });
}

TEST(TextDecoderMultiByte, Iso2022JpStates) {
    // Escape sequences switch between ASCII, Roman, katakana and double-byte states. A second
    // escape directly after another gives U+FFFD. An unknown or cut-off escape gives U+FFFD, the
    // bytes after ESC are read again, and the state from the last good escape stays in force.
    expect_decodes({
        {Encoding::iso_2022_jp, "abc\x7F", U"abc\x7F"},
        {Encoding::iso_2022_jp, "\x1B$B\x24\x22\x1B(Ba", U"\u3042a"},
        {Encoding::iso_2022_jp, "\x1B$@\x24\x22", U"\u3042"},
        {Encoding::iso_2022_jp, "\x1B(J\x5C\x7E" "a", U"\u00A5\u203Ea"},
        {Encoding::iso_2022_jp, "\x1B(I\x21\x5F\x60", U"\uFF61\uFF9F\uFFFD"},
        {Encoding::iso_2022_jp, "\x0E\x0F\x80", U"\uFFFD\uFFFD\uFFFD"},
        // An escape sequence right after another is an error.
        {Encoding::iso_2022_jp, "\x1B(J\x1B(Ba", U"\uFFFDa"},
        {Encoding::iso_2022_jp, "\x1B(Ba", U"a"},
        // Unknown or cut-off escape sequences: the bytes after ESC are read again.
        {Encoding::iso_2022_jp, "\x1B(Xa", U"\uFFFD(Xa"},
        {Encoding::iso_2022_jp, "\x1B$A", U"\uFFFD$A"},
        {Encoding::iso_2022_jp, "\x1B" "a", U"\uFFFDa"},
        {Encoding::iso_2022_jp, "\x1B$", U"\uFFFD$"},
        {Encoding::iso_2022_jp, "\x1B", U"\uFFFD"},
        {Encoding::iso_2022_jp, "\x1B\x1B", U"\uFFFD\uFFFD"},
        // A failed escape falls back to the state of the last good one.
        {Encoding::iso_2022_jp, "\x1B(J\x1B(X\x5C", U"\uFFFD(X\u00A5"},
        // Double-byte mode.
        {Encoding::iso_2022_jp, "\x1B$B\x24", U"\uFFFD"},
        {Encoding::iso_2022_jp, "\x1B$B\x24\x1B(Ba", U"\uFFFDa"},
        {Encoding::iso_2022_jp, "\x1B$B\x24\x0A" "a", U"\uFFFD\uFFFD"},  // the bad trail byte is lost
        {Encoding::iso_2022_jp, "\x1B$B\x29\x21", U"\uFFFD"},
        {Encoding::iso_2022_jp, "\x1B$B\x0A", U"\uFFFD"},
    });
}

TEST(TextDecoderMultiByte, ShiftJis) {
    // Single bytes 0x80 and 0xA1 to 0xDF decode alone. Lead bytes 0xF0 to 0xF9 reach the
    // private-use area. An invalid trail byte that is ASCII is re-read after the U+FFFD, and other
    // invalid trail bytes are consumed with the lead byte.
    expect_decodes({
        {Encoding::shift_jis, "a\x80\xA1\xDF", U"a\u0080\uFF61\uFF9F"},
        {Encoding::shift_jis, "\x82\xA0", U"\u3042"},
        {Encoding::shift_jis, "\xF0\x40\xF9\xFC", U"\uE000\uE757"},  // end-user-defined area
        {Encoding::shift_jis, "\xFA\x40", U"\u2170"},
        {Encoding::shift_jis, "\x81\x20", U"\uFFFD "},
        {Encoding::shift_jis, "\x81\x7F", U"\uFFFD\x7F"},
        {Encoding::shift_jis, "\x81\xFD", U"\uFFFD"},
        {Encoding::shift_jis, "\xFC\xFC", U"\uFFFD"},
        {Encoding::shift_jis, "\xA0\xFD\xFE\xFF", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {Encoding::shift_jis, "\x82", U"\uFFFD"},
    });
}

TEST(TextDecoderMultiByte, EucKr) {
    // A lead byte with an ASCII trail byte that is unmapped gives U+FFFD followed by the ASCII
    // character. A lone lead byte at the end of input gives one U+FFFD.
    expect_decodes({
        {Encoding::euc_kr, "\xB0\xA1", U"\uAC00"},
        {Encoding::euc_kr, "\x81\x41", U"\uAC02"},
        {Encoding::euc_kr, "\x81\x40", U"\uFFFD@"},
        {Encoding::euc_kr, "\xFE\xFE", U"\uFFFD"},  // past the index's last pointer
        {Encoding::euc_kr, "\x80\xFF", U"\uFFFD\uFFFD"},
        {Encoding::euc_kr, "ab\xB0", U"ab\uFFFD"},
    });
}

TEST(TextDecoderMultiByte, ReplacementSwallowsEverything) {
    // Any non-empty input, however long, collapses to exactly one U+FFFD, and empty input stays
    // empty.
    expect_decodes({
        {Encoding::replacement, "", U""},
        {Encoding::replacement, "a", U"\uFFFD"},
        {Encoding::replacement, "\x1B$)C\x0E\x21\x21 and more", U"\uFFFD"},
    });
}

}  // namespace
}  // namespace quorvex::http
