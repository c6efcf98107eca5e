// Domain to ASCII, through the host parser: what "https://" + domain + "/x" gives as its host.

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detail_json.hpp"
#include "http/detail/url_idna.hpp"
#include "http/url.hpp"

namespace quorvex::http {
namespace {

std::string data_path(const char* name) { return std::string(QUORVEX_TEST_DATA_DIR) + "/url/" + name; }

// The host the URL parser makes of a domain, or "failure".
std::string host_of(std::string_view domain) {
    const auto url = parse_url("https://" + std::string(domain) + "/x");
    if (!url.ok()) return "failure";
    EXPECT_EQ(url->path(), "/x") << domain;
    return std::string(url->host());
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Rows whose input the URL parser changes or splits before the host parser sees it, so that the
// row does not describe the domain parser: delimiters of other components, tab and newlines
// (removed), a percent-encoded byte (decoded), a leading "[" (an IPv6 address) and the empty
// string (no host at all).
bool reaches_host_parser_unchanged(std::string_view input) {
    if (input.empty() || input.front() == '[') return false;
    if (input.find_first_of("/\\?#@:\t\n\r") != std::string_view::npos) return false;
    for (std::size_t i = 0; i + 2 < input.size(); ++i) {
        if (input[i] == '%' && std::isxdigit(static_cast<unsigned char>(input[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(input[i + 2])))
            return false;
    }
    return true;
}

// Runs input/output rows (output null: failure) through the host parser; returns the rows skipped.
int run_domain_rows(const char* file, const std::vector<std::string_view>& newer_than_libidn2) {
    const test_json::Value data = test_json::read_file(data_path(file));
    int rows = 0;
    int skipped = 0;
    for (const test_json::Value& test : data.array) {
        if (!test.is_object()) continue;
        ++rows;
        const std::string& input = test["input"].string;
        bool newer = false;
        for (std::string_view row : newer_than_libidn2) newer = newer || row == input;
        if (!reaches_host_parser_unchanged(input) || newer) {
            ++skipped;
            continue;
        }
        const std::string expected = test["output"].is_null() ? "failure" : test["output"].string;
        EXPECT_EQ(host_of(input), expected) << "input <" << input << "> " << test["comment"].string;
    }
    EXPECT_GT(rows, 0) << "no rows read from " << file;
    return skipped;
}

TEST(UrlIdnaTestData, ToAsciiRows) {
    EXPECT_EQ(run_domain_rows("toascii.json", {}), 0);
}

TEST(UrlIdnaTestData, IdnaTestV2Rows) {
    // Code points of CJK Extension H (Unicode 15.0), which libidn2's Unicode 14.0 tables do not
    // know and therefore disallow.
    const std::vector<std::string_view> newer_than_libidn2 = {
        "\xF0\xB2\xA4\xB1" "20.\xE9\x9F\xB3.\xEA\xA1\xA6" "1.",
        "\xF0\xB2\xAE\x9A" "9\xEA\x8D\xA9\xE1\x9F\x93.ss",
        "\xF0\xB2\xAE\x9A" "9\xEA\x8D\xA9\xE1\x9F\x93.SS",
    };
    // The empty input row is the only one the URL parser cannot pass on unchanged.
    EXPECT_EQ(run_domain_rows("IdnaTestV2.json", newer_than_libidn2), 1 + 3);
}

TEST(UrlIdna, AsciiDomainsAreOnlyLowercased) {
    // The URL parser keeps ASCII domains as they are, even where UTS #46 would object.
    EXPECT_EQ(host_of("EXAMPLE.Com"), "example.com");
    EXPECT_EQ(host_of("xn--a.example"), "xn--a.example");         // bad Punycode
    EXPECT_EQ(host_of("xn--1ug.example"), "xn--1ug.example");     // decodes to a lone ZWJ
    EXPECT_EQ(host_of("-a-.b--c.example"), "-a-.b--c.example");
    EXPECT_EQ(host_of("xn--4db.1a"), "xn--4db.1a");               // no bidi check either
    EXPECT_EQ(host_of(repeat("a", 300)), repeat("a", 300));        // no DNS length limits
}

TEST(UrlIdna, UnicodeDomainsFollowUts46AsTheUrlStandardConfiguresIt) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        // Symbols are valid in UTS #46, though IDNA2008 disallows them.
        {"\xE2\x98\x95.example", "xn--53h.example"},
        {"\xC2\xA1", "xn--7a"},
        // Non-transitional: deviation characters are kept.
        {"fa\xC3\x9F.de", "xn--fa-hia.de"},
        {"\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82", "xn--nxasmm1c"},
        // CheckHyphens is off: hyphens anywhere, also where they come from mapping (U+FF0D).
        {"-\xC3\xA4-", "xn-----via"},
        {"ab--\xC3\xA4", "xn--ab---ooa"},
        {"\xEF\xBC\x8D\xC3\xA4", "xn----0fa"},
        // Empty labels pass; the result must not be empty.
        {"\xC3\xA4..b.", "xn--4ca..b."},
        {"\xE3\x80\x82", "."},  // U+3002 is a dot
        // Mappings newer than libidn2's tables.
        {"\xE1\xBA\x9E.com", "xn--zca.com"},    // U+1E9E to ß
        {"\xE1\x82\xA0", "xn--rkj"},            // a Georgian capital to its small letter
        {"a\xE1\x85\x9F" "b.\xC3\xA4", "ab.xn--4ca"},  // a Hangul filler is ignored
        // CheckJoiners.
        {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D", "xn--11b6iy14e"},  // ZWJ after a virama
        {"a\xE2\x80\x8D" "b", "failure"},
        {"\xD8\xA8\xE2\x80\x8C\xD8\xA8", "xn--ngba799q"},  // ZWNJ between dual-joining letters
        {"a\xE2\x80\x8C" "b", "failure"},
        // CheckBidi, over every label once one label is right-to-left.
        {"\xD7\x90\xD7\x91", "xn--4dbc"},
        {"\xD7\x90\xCC\x80", "xn--ksa35l"},
        {"\xD7\x90" "a", "failure"},
        {"1a.\xD7\x90", "failure"},
        {"a1.\xD7\x90", "a1.xn--4db"},
        {"\xD8\xA7\xD9\xA1" "1", "failure"},  // Arabic-Indic and European digits mixed
        // A-labels in a Unicode domain are checked.
        {"xn--a.\xC3\xA4", "failure"},
        {"xn--zca.\xC3\xA4", "xn--zca.xn--4ca"},
        {"xn--ascii-.\xC3\xA4", "failure"},  // decodes to ASCII only
        {"xn--1ug.\xC3\xA4", "failure"},     // decodes to a ZWJ out of context
        // Placeholders the label already holds (Yi syllables) are not confused with it.
        {"\xEA\x80\x80\xEA\x80\x81\xEA\x80\x82\xEA\x80\x83\xEA\x80\x84\xEA\x80\x85-\xC3\x9F", "xn----qfa3233jeafghi"},
        // Disallowed, and U+FFFD from bytes that are not UTF-8.
        {"a\xE2\x80\x8E" "b", "failure"},
        {"\xEF\xBF\xBD.com", "failure"},
        {"%C3.com", "failure"},
    };
    for (const auto& [domain, host] : cases) EXPECT_EQ(host_of(domain), host) << domain;
}

TEST(UrlIdna, LongLabelsAreMappedInPieces) {
    // Far beyond libidn2's 63-octet labels. The pieces must be cut where mapping and NFC cannot
    // tell: "a" + U+0308 composes to ä, halfwidth KA + voiced mark to ガ, Hangul jamo to syllables.
    const std::string a_umlaut = "xn--4ca" + repeat("a", 39);
    EXPECT_EQ(host_of(repeat("\xC3\xA4", 40)), a_umlaut);
    EXPECT_EQ(host_of(repeat("a\xCC\x88", 40)), a_umlaut);
    EXPECT_EQ(host_of(repeat("A\xCC\x88", 40)), a_umlaut);
    EXPECT_EQ(host_of(repeat("\xEF\xBD\xB6\xEF\xBE\x9E", 70)), "xn--mck" + repeat("a", 69));
    EXPECT_EQ(host_of(repeat("\xE1\x84\x80\xE1\x85\xA1", 50)), "xn--o39a" + repeat("a", 49));
    EXPECT_EQ(host_of(repeat("\xE4\xB8\xAD", 100)), "xn--fiq" + repeat("a", 99));
    EXPECT_EQ(host_of("x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\xA0"),
              "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b");
}

TEST(UrlIdna, PunycodeMatchesRfc3492AndRoundTrips) {
    const std::pair<std::u32string, std::string> samples[] = {
        // RFC 3492 section 7.1, (A) Arabic (Egyptian) and (B) Chinese (simplified).
        {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"b\u00FCcher", "bcher-kva"},
        {U"-\u00E4-", "---via"},
        {U"abc", "abc-"},
    };
    for (const auto& [text, encoded] : samples) {
        std::string out;
        ASSERT_TRUE(detail::punycode_encode(text, out));
        EXPECT_EQ(out, encoded);
        std::u32string back;
        ASSERT_TRUE(detail::punycode_decode(encoded, back)) << encoded;
        EXPECT_EQ(back, text) << encoded;
    }

    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::u32string text;
        const int length = static_cast<int>(random() % 300);
        for (int i = 0; i < length; ++i) {
            const char32_t ranges[][2] = {{0x61, 0x7A}, {0xE0, 0x2FF}, {0x4E00, 0x9FFF}, {0x10000, 0x10FFFF}};
            const auto& r = ranges[random() % 4];
            char32_t cp = r[0] + static_cast<char32_t>(random() % (r[1] - r[0] + 1));
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x41;
            text.push_back(cp);
        }
        std::string encoded;
        if (!detail::punycode_encode(text, encoded)) continue;  // overflow is allowed to fail
        std::u32string back;
        ASSERT_TRUE(detail::punycode_decode(encoded, back)) << encoded;
        EXPECT_EQ(back, text);
    }

    for (std::string_view bad : {"a-\xC3\xA4", "a-b$", "a-9", "99999999999", "ab-c-9"}) {
        std::u32string out;
        EXPECT_FALSE(detail::punycode_decode(bad, out)) << bad;
    }
}

}  // namespace
}  // namespace quorvex::http
