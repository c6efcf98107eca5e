#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/serialize.hpp"

namespace quorvex::json {
namespace {

using Kind = ParseError::Kind;

Value object(std::vector<Member> members) { return Value(make_object(std::move(members))); }

struct ValidCase {
    std::string input;
    Value expected;
};

TEST(JsonParse, AcceptsValidDocuments) {
    const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
    const std::int64_t min_i64 = std::numeric_limits<std::int64_t>::min();
    const std::vector<ValidCase> cases = {
        {"null", Value()},
        {" \t\r\ntrue\n", Value(true)},
        {"false", Value(false)},
        {"0", Value(std::uint64_t{0})},
        {"-0", Value(std::int64_t{0})},
        {"-0.0", Value(-0.0)},
        {"1.0", Value(1.0)},
        {"1e2", Value(100.0)},
        {"1E+2", Value(100.0)},
        {"-1.5e-3", Value(-0.0015)},
        {"18446744073709551615", Value(max_u64)},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775808", Value(min_i64)},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"1e-400", Value(0.0)},
        {"-1e-400", Value(-0.0)},
        {"0e99999999999999999999", Value(0.0)},
        {"1.7976931348623157e308", Value(1.7976931348623157e308)},
        {"5e-324", Value(5e-324)},
        {"123456789012345678901234567890", Value(1.2345678901234568e29)},
        {R"("")", Value(std::string())},
        {R"("a\"\\\/\b\f\n\r\t")", Value(std::string("a\"\\/\b\f\n\r\t"))},
        {R"("\u0000")", Value(std::string(1, '\0'))},
        {R"("\u00e9\u20AC")", Value(std::string("\xC3\xA9\xE2\x82\xAC"))},
        {R"("\ud83d\ude00")", Value(std::string("\xF0\x9F\x98\x80"))},
        {"\"\xF0\x9F\x98\x80 \xC3\xA9\x7F\"", Value(std::string("\xF0\x9F\x98\x80 \xC3\xA9\x7F"))},
        {"[]", Value(Array{})},
        {"[ 1 , [ ] , { } ]", Value(Array{Value(std::uint64_t{1}), Value(Array{}), Value(Object{})})},
        {R"({"b":1,"a":[true,null,1.5,-2]})",
         object({{"a", Value(Array{Value(true), Value(), Value(1.5), Value(std::int64_t{-2})})},
                 {"b", Value(std::uint64_t{1})}})},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.input);
        EXPECT_EQ(validate(c.input), std::nullopt) << c.input;
        ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, c.expected) << c.input;
        EXPECT_EQ(parsed->data.index(), c.expected.data.index()) << c.input;  // -0 stays an integer
    }
}

TEST(JsonParse, SignOfZeroDoubleIsKept) {
    EXPECT_TRUE(std::signbit(*parse("-0.0")->get_if<double>()));
    EXPECT_TRUE(std::signbit(*parse("-1e-400")->get_if<double>()));
}

struct InvalidCase {
    std::string input;
    Kind kind;
    std::size_t offset;
};

TEST(JsonParse, RejectsInvalidDocuments) {
    const std::vector<InvalidCase> cases = {
        {"", Kind::UnexpectedEnd, 0},
        {"   ", Kind::UnexpectedEnd, 3},
        {"\xEF\xBB\xBFnull", Kind::ExpectedValue, 0},  // no byte-order mark
        {"nul", Kind::UnexpectedEnd, 3},
        {"nulL", Kind::ExpectedValue, 0},
        {"NaN", Kind::ExpectedValue, 0},
        {"Infinity", Kind::ExpectedValue, 0},
        {"-Infinity", Kind::InvalidNumber, 1},
        {"'a'", Kind::ExpectedValue, 0},
        {"01", Kind::InvalidNumber, 1},
        {"-01", Kind::InvalidNumber, 2},
        {"+1", Kind::ExpectedValue, 0},
        {"-", Kind::UnexpectedEnd, 1},
        {"1.", Kind::UnexpectedEnd, 2},
        {"1.e5", Kind::InvalidNumber, 2},
        {".5", Kind::ExpectedValue, 0},
        {"1e", Kind::UnexpectedEnd, 2},
        {"1e+", Kind::UnexpectedEnd, 3},
        {"1ex", Kind::InvalidNumber, 2},
        {"0x10", Kind::TrailingCharacters, 1},
        {"1e400", Kind::NumberOutOfRange, 0},
        {"-1e400", Kind::NumberOutOfRange, 0},
        {"[1.8e308]", Kind::NumberOutOfRange, 1},
        {std::string(400, '9'), Kind::NumberOutOfRange, 0},
        {"1 2", Kind::TrailingCharacters, 2},
        {"{} x", Kind::TrailingCharacters, 3},
        {"\"abc", Kind::UnexpectedEnd, 4},
        {"\"a\tb\"", Kind::ControlCharacter, 2},
        {std::string("\"a\0b\"", 5), Kind::ControlCharacter, 2},
        {"\"\\x\"", Kind::InvalidEscape, 1},
        {"\"\\u12G4\"", Kind::InvalidEscape, 5},
        {"\"\\u12", Kind::UnexpectedEnd, 5},
        {R"("\ud800")", Kind::LoneSurrogate, 1},
        {R"("\udc00")", Kind::LoneSurrogate, 1},
        {R"("\ud800\n")", Kind::LoneSurrogate, 1},
        {R"("\ud800\u0041")", Kind::LoneSurrogate, 1},
        {R"("\ud800\ud800")", Kind::LoneSurrogate, 1},
        {"\"\\ud800", Kind::UnexpectedEnd, 7},
        {"\"\xC3\"", Kind::InvalidUtf8, 1},
        {"\"\x80\"", Kind::InvalidUtf8, 1},
        {"\"\xC0\xAF\"", Kind::InvalidUtf8, 1},          // overlong '/'
        {"\"\xED\xA0\x80\"", Kind::InvalidUtf8, 1},      // an encoded surrogate
        {"\"\xF4\x90\x80\x80\"", Kind::InvalidUtf8, 1},  // above U+10FFFF
        {"\"ok\" \xC3\xA9", Kind::TrailingCharacters, 5},
        {"[1,]", Kind::TrailingComma, 3},
        {"[1 , ]", Kind::TrailingComma, 5},
        {R"({"a":1,})", Kind::TrailingComma, 7},
        {"[,1]", Kind::ExpectedValue, 1},
        {"[1 2]", Kind::ExpectedCommaOrBracket, 3},
        {"[1", Kind::UnexpectedEnd, 2},
        {"[", Kind::UnexpectedEnd, 1},
        {R"({"a" 1})", Kind::ExpectedColon, 5},
        {R"({"a":1 "b":2})", Kind::ExpectedCommaOrBrace, 7},
        {R"({"a":1])", Kind::ExpectedCommaOrBrace, 6},
        {"{1:2}", Kind::KeyMustBeString, 1},
        {"{a:1}", Kind::KeyMustBeString, 1},
        {R"({"a":1,)", Kind::UnexpectedEnd, 7},
        {R"({"a")", Kind::UnexpectedEnd, 4},
        {R"({"a":)", Kind::UnexpectedEnd, 5},
        {"[1]/* comment */", Kind::TrailingCharacters, 3},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.input);
        ASSERT_FALSE(parsed.ok()) << c.input;
        EXPECT_EQ(parsed.error(), (ParseError{c.kind, c.offset}))
            << c.input << ": got " << parsed.error().debug();
        EXPECT_EQ(validate(c.input), parsed.error()) << c.input;
    }
}

TEST(JsonParse, IntegersOfEveryLengthEndAtEveryKindOfByte) {
    // Digits are read eight at a time: every length, and every byte that may follow, must give the
    // value digit-by-digit reading gives.
    for (std::size_t length = 1; length <= 19; ++length) {
        std::string number(length, '0');
        for (std::size_t i = 0; i < length; ++i) number[i] = static_cast<char>('0' + (i * 7 + 9) % 10);  // 9, 6, 3, 0, ...
        const std::uint64_t expected = std::stoull(number);
        for (const std::string_view after : {"", " ", ",", "]", "/", ":", "\xB0", "\x80"}) {
            const std::string array = "[" + number + std::string(after) + (after == "]" ? "" : "]");
            const auto parsed = parse(array);
            if (after.empty() || after == " " || after == "]") {
                ASSERT_TRUE(parsed.ok()) << array;
                EXPECT_EQ(*parsed, Value(Array{Value(expected)})) << array;
            } else {
                EXPECT_FALSE(parsed.ok()) << array;
            }
        }
        if (length < 19) {  // 19 digits may pass the smallest int64
            EXPECT_EQ(*parse("-" + number), Value(-static_cast<std::int64_t>(expected))) << number;
        }
        EXPECT_EQ(*parse(number + ".5"), Value(std::stod(number + ".5"))) << number;
        EXPECT_EQ(*parse(number + "e1"), Value(std::stod(number + "e1"))) << number;
    }
}

TEST(JsonParse, IntegersReadTheirValueWhateverTheirDigits) {
    std::mt19937_64 random(20261213);
    for (int i = 0; i < 20'000; ++i) {
        const std::size_t length = 1 + random() % 19;
        std::string number(length, '0');
        for (auto& digit : number) digit = static_cast<char>('0' + random() % 10);
        if (length > 1 && number[0] == '0') number[0] = '1';
        EXPECT_EQ(*parse(number), Value(static_cast<std::uint64_t>(std::stoull(number)))) << number;
    }
}

TEST(JsonParse, StringsStopAtEveryKindOfSpecialByteAtEveryPosition) {
    // Strings are scanned several bytes at a time: each special byte at each place must be seen.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'a');
        const std::string after(19 - at, 'b');
        const auto text = [&](std::string_view middle) { return "\"" + before + std::string(middle) + after + "\""; };
        const auto offset = at + 1;
        EXPECT_EQ(*parse(text("\\n")), Value(before + "\n" + after)) << at;
        EXPECT_EQ(*parse(text("\xC3\xA9")), Value(before + "\xC3\xA9" + after)) << at;
        EXPECT_EQ(*parse(text("\x7F")), Value(before + "\x7F" + after)) << at;
        EXPECT_EQ(parse(text("\x1F")).error(), (ParseError{Kind::ControlCharacter, offset})) << at;
        EXPECT_EQ(parse(text("\xFF")).error(), (ParseError{Kind::InvalidUtf8, offset})) << at;
        EXPECT_EQ(parse(text("\"")).error(), (ParseError{Kind::TrailingCharacters, offset + 1})) << at;
        EXPECT_EQ(*parse("\"" + before + "\""), Value(before)) << at;
    }
}

TEST(JsonParse, ObjectsSortKeysByBytesAndKeepTheLastDuplicate) {
    // "é" (0xC3 0xA9) and "z" sort after the ASCII keys, "Z" before "a", "" first.
    const auto parsed = parse(R"({"z":1,"\u00e9":2,"a":3,"Z":4,"":5,"a":6,"ab":7,"a":8})");
    ASSERT_TRUE(parsed.ok());
    std::vector<std::string> keys;
    for (const auto& member : *parsed->get_if<Object>()) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "Z", "a", "ab", "z", "\xC3\xA9"}));
    EXPECT_EQ(*parsed->find("a"), Value(std::uint64_t{8}));
    EXPECT_EQ(parsed->find("missing"), nullptr);
}

TEST(JsonParse, NestingIsLimited) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)).ok());
    const auto too_deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error(), (ParseError{Kind::DepthLimitExceeded, kMaxDepth}));

    std::string objects;
    for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"k":)";
    EXPECT_EQ(parse(objects).error().kind, Kind::DepthLimitExceeded);
    // Hostile depth far past the limit fails the same way instead of exhausting the stack.
    EXPECT_EQ(parse(std::string(1'000'000, '[')).error().kind, Kind::DepthLimitExceeded);
}

TEST(JsonParse, ErrorTexts) {
    const ParseError error{Kind::TrailingComma, 12};
    EXPECT_EQ(error.to_string(), "trailing comma at byte 12");
    EXPECT_EQ(error.debug(), "ParseError { kind: TrailingComma, offset: 12 }");
    EXPECT_EQ(parse("[1,]").error().to_string(), "trailing comma at byte 3");
    EXPECT_EQ(parse(R"("\ud800")").error().to_string(), "lone surrogate in \\u escape at byte 1");
}

TEST(JsonSerialize, ReadsBackAsTheSameValue) {
    const std::vector<std::string> inputs = {
        R"({"b":1,"a":[true,null,1.5,-2,1e2,-0.0,1E-7]})",
        R"(["\u0001\"\\\n\t", "\u00e9", "\ud83d\ude00", 18446744073709551615, -9223372036854775808])",
        "[0.1, 1e300, 5e-324, 123456789.0]",
    };
    for (const auto& input : inputs) {
        const auto value = parse(input);
        ASSERT_TRUE(value.ok()) << input;
        const std::string text = serialize(*value);
        const auto again = parse(text);
        ASSERT_TRUE(again.ok()) << text;
        EXPECT_EQ(*again, *value) << text;
        EXPECT_EQ(serialize(*again), text);
    }
    EXPECT_EQ(serialize(*parse(R"({"b":1,"a":[true,null,1.5,-2,1e2,-0.0]})")),
              R"({"a":[true,null,1.5,-2,100.0,-0.0],"b":1})");
    // The signed integer -0 is written as 0 and reads back unsigned: the same number either way.
    EXPECT_EQ(serialize(*parse("-0")), "0");
}

}  // namespace
}  // namespace quorvex::json
