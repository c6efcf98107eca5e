/*
 * Checks Topic::parse, which takes 'provider|endpoint?query' text and either fails with one of the
 * topic_errors messages or builds a Topic. That Topic's to_string gives a canonical form:
 * parameters sorted by key, the last duplicate kept, empty pieces dropped, and the symbol
 * rewritten for some providers. Topics built directly with make skip parse, which lets the
 * rendering, equality, hash and debug-form tests reach cases parse would not produce.
 */
#include "datasource/topic.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvex::datasource {
namespace {

struct RenderCase {
    const char* input;
    const char* rendered;
    friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.input; }
};

class TopicParse : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TopicParse, RendersCanonically) {
    const auto topic = Topic::parse(GetParam().input);
    ASSERT_TRUE(topic.ok()) << GetParam().input << ": " << topic.error();
    EXPECT_EQ(topic->to_string(), GetParam().rendered);
}

// Symbols: bybit and binance drop the separator, coinbase and bybit-coinbase join with '-', and
// okx keeps it. The provider match is case-sensitive, so Bybit is unchanged. For cryptoquant only
// the first 'flow/' becomes 'flows/', so 'flows/flow/' turns into 'flows/flows/'. In the query, a
// pair without '=' is dropped and a value ends at its second '='. A later '?' stays in the value,
// nothing is percent-decoded and spaces are kept.
INSTANTIATE_TEST_SUITE_P(Table, TopicParse, ::testing::Values(
    RenderCase{"bybit|candle?symbol=BTCUSDT&interval=1m", "bybit|candle?interval=1m&symbol=BTCUSDT"},
    RenderCase{"bybit|candle?interval=1m&symbol=BTC/USDT", "bybit|candle?interval=1m&symbol=BTCUSDT"},
    RenderCase{"binance|candle?symbol=btc_usdt", "binance|candle?symbol=btcusdt"},
    RenderCase{"coinbase|candle?interval=1m&symbol=BTC/USDT", "coinbase|candle?interval=1m&symbol=BTC-USDT"},
    RenderCase{"coinbase|candle?symbol=BTCUSD", "coinbase|candle?symbol=BTC-USD"},
    RenderCase{"bybit-coinbase|candle?symbol=BTCUSD", "bybit-coinbase|candle?symbol=BTC-USD"},
    RenderCase{"okx|candle?interval=1m&symbol=BTC/USDT", "okx|candle?interval=1m&symbol=BTC/USDT"},
    RenderCase{"bybit|orderbook?symbol=XYZ", "bybit|orderbook?symbol=XYZ"},
    RenderCase{"Bybit|candle?symbol=BTC/USDT", "Bybit|candle?symbol=BTC/USDT"},
    RenderCase{"cryptoquant|btc/exchange-flow/inflow", "cryptoquant|btc/exchange-flows/inflow"},
    RenderCase{"cryptoquant|btc/exchange-flows/inflow", "cryptoquant|btc/exchange-flows/inflow"},
    RenderCase{"cryptoquant|flow/flow/", "cryptoquant|flows/flow/"},
    RenderCase{"cryptoquant|flows/flow/", "cryptoquant|flows/flows/"},
    RenderCase{"glassnode|btc/flow/x", "glassnode|btc/flow/x"},
    RenderCase{"|", "|"},
    RenderCase{"p|e?", "p|e"},
    RenderCase{"p|e?&&x", "p|e"},
    RenderCase{"p|e?a=1&a=2", "p|e?a=2"},
    RenderCase{"p|e?a=2&b=1&a=1", "p|e?a=1&b=1"},
    RenderCase{"p|e?a=1=2", "p|e?a=1"},
    RenderCase{"p|e?=v", "p|e?=v"},
    RenderCase{"p|e?k=", "p|e?k="},
    RenderCase{"p|e?q=a?b", "p|e?q=a?b"},
    RenderCase{"p|e?a=%20+b", "p|e?a=%20+b"},
    RenderCase{"p|e?b=2&a=1", "p|e?a=1&b=2"},
    RenderCase{" p | e ", " p | e "},
    RenderCase{"p|e?z=&&&", "p|e?z="}));

struct ErrorCase {
    const char* input;
    std::string_view message;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.input; }
};

class TopicParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TopicParseError, IsRefusedWithItsMessage) {
    const auto topic = Topic::parse(GetParam().input);
    ASSERT_FALSE(topic.ok()) << GetParam().input;
    EXPECT_EQ(topic.error(), GetParam().message);
}

// No '|' gives missing_endpoint, and more than one gives bad_format even when the pieces are
// empty. A symbol that cannot be split is refused on these candle endpoints, although bybit's
// orderbook accepted XYZ above.
INSTANTIATE_TEST_SUITE_P(Table, TopicParseError, ::testing::Values(
    ErrorCase{"bybit", topic_errors::missing_endpoint},
    ErrorCase{"", topic_errors::missing_endpoint},
    ErrorCase{"bybit|candle|x", topic_errors::bad_format},
    ErrorCase{"a|b|", topic_errors::bad_format},
    ErrorCase{"||", topic_errors::bad_format},
    // The "|" count is checked before the symbol.
    ErrorCase{"bybit|candle?symbol=XYZ|", topic_errors::bad_format},
    ErrorCase{"bybit|candle?symbol=XYZ", topic_errors::invalid_symbol},
    ErrorCase{"okx|candle?symbol=XYZ", topic_errors::invalid_symbol},
    // Longer than a Symbol holds: refused rather than cut into another instrument.
    ErrorCase{"bybit|candle?symbol=BBBBBBBBBBBBBBBBBBBBUSDT", topic_errors::invalid_symbol}));

TEST(Topic, MessagesKeepTheirLiteralBraces) {
    // The placeholders are never filled in: the messages are fixed text.
    EXPECT_EQ(topic_errors::bad_format, "topic must be in the '{provider}|{endpoint}' format");
    EXPECT_EQ(topic_errors::invalid_symbol, "invalid symbol '{symbol}'");
}

TEST(Topic, SymbolOfExactly23BytesIsAccepted) {
    // 19 B plus USDT is 23 bytes, the Symbol cap; one more B is refused in the error table.
    const auto topic = Topic::parse("bybit|candle?symbol=BBBBBBBBBBBBBBBBBBBUSDT");
    ASSERT_TRUE(topic.ok());
    EXPECT_EQ(*topic->params.find("symbol"), "BBBBBBBBBBBBBBBBBBBUSDT");
}

// Builds a Topic field by field without parse, so no symbol is checked or rewritten.
Topic make(std::string provider, std::string endpoint, std::vector<QueryParams::Entry> params) {
    return Topic{std::move(provider), std::move(endpoint), QueryParams::from_pairs(std::move(params))};
}

TEST(Topic, RenderedForms) {
    const Topic t = make("p", "e", {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(t.query_params_str(), "a=1&b=2");
    // The '?' is added only when there are parameters, as the bare case below shows.
    EXPECT_EQ(t.endpoint_with_query_params(), "e?a=1&b=2");
    EXPECT_EQ(t.to_string(), "p|e?a=1&b=2");
    const Topic bare = make("p", "e", {});
    EXPECT_EQ(bare.query_params_str(), "");
    EXPECT_EQ(bare.endpoint_with_query_params(), "e");
    // Every trailing "&" goes, also one that belonged to the last value; none of the endpoint's.
    const Topic amp = make("p", "e&", {{"k", "v&&"}});
    EXPECT_EQ(amp.query_params_str(), "k=v");
    EXPECT_EQ(amp.endpoint_with_query_params(), "e&?k=v");
    // With no parameters, the endpoint's own trailing '&' stays.
    EXPECT_EQ(make("p", "e&", {}).endpoint_with_query_params(), "e&");
}

TEST(Topic, EqualityAndHashFollowTheRenderedText) {
    const Topic a = *Topic::parse("p|e?b=2&a=1");
    const Topic b = *Topic::parse("p|e?a=1&b=2");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // An endpoint and parameters that render alike are alike.
    const Topic split = make("p", "a", {{"k", "v"}});
    const Topic joined = make("p", "a?k=v", {});
    // Both render as 'p|a?k=v', so equality and hash go by the rendered text rather than by the
    // fields.
    EXPECT_EQ(split, joined);
    EXPECT_EQ(split.hash(), joined.hash());
    EXPECT_EQ(make("p", "e", {{"k", "v&"}}), make("p", "e", {{"k", "v"}}));
    // Provider case counts: 'p' and 'P' differ.
    EXPECT_FALSE(make("p", "e", {}) == make("P", "e", {}));
    // The 0xFF separators keep provider and endpoint apart.
    EXPECT_NE(make("ab", "c", {}).hash(), make("a", "bc", {}).hash());
}

TEST(Topic, HashIsSipHash13OverProviderAndEndpoint) {
    // CPython's SipHash-1-3 with zero keys of b"bybit\xffcandle?interval=1m&symbol=BTCUSDT\xff".
    EXPECT_EQ(Topic::parse("bybit|candle?symbol=BTCUSDT&interval=1m")->hash(), 17475859633251814780ULL);
}

struct DebugCase {
    Topic topic;
    const char* debug;
};

TEST(Topic, DebugForm) {
    const DebugCase cases[] = {
        {*Topic::parse("p|e?a=1"), R"(Topic { provider: "p", endpoint: "e", params: {"a": "1"} })"},
        {make("", "", {}), R"(Topic { provider: "", endpoint: "", params: {} })"},
        {make("q\"b\\", "t\tr\rn\n0", {{"k", std::string("\0'", 2)}}),
         R"(Topic { provider: "q\"b\\", endpoint: "t\tr\rn\n0", params: {"k": "\0'"} })"},
        {make("é€😀 x", "\x7f\u00a0\u200b\u2028", {{"\u0301a", "\u00ad"}, {"z", "\U000E0001"}}),
         R"(Topic { provider: "é€😀 x", endpoint: "\u{7f}\u{a0}\u{200b}\u{2028}", params: {"z": "\u{e0001}", "\u{301}a": "\u{ad}"} })"},
        {make("\x1b", "\xff", {}), "Topic { provider: \"\\u{1b}\", endpoint: \"\xEF\xBF\xBD\", params: {} }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.topic.debug_string(), c.debug);
}

}  // namespace
}  // namespace quorvex::datasource
