/*
 * Checks Symbol, a string capped at 23 bytes: how split() divides it into base and quote, at the
 * first of '-', '/', '_' or ':' or else by a known quote suffix, and how it truncates, hashes and
 * compares.
 */
#include "datasource/symbol.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvex::datasource {
namespace {

// One row of the split table. Base and quote are compared only when splits is true, and PrintTo
// makes a failing row show its text.
struct SplitCase {
    const char* text;
    bool splits;
    const char* base;
    const char* quote;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.text; }
};

class SymbolSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SymbolSplit, SplitsIntoBaseAndQuote) {
    const SplitCase& c = GetParam();
    const Symbol symbol = Symbol::from_str(c.text);  // split() returns views into it
    const auto pair = symbol.split();
    // ASSERT rather than EXPECT, so an empty pair is never dereferenced below.
    ASSERT_EQ(pair.has_value(), c.splits) << c.text;
    if (c.splits) {
        EXPECT_EQ(pair->first, c.base) << c.text;
        EXPECT_EQ(pair->second, c.quote) << c.text;
    }
}

// Without a separator the longest known quote suffix wins, so ETHFDUSD gives FDUSD and not USD.
// The suffix must be all upper or all lower case, which is why BTCUsdt is refused, and BTCEUR
// fails because EUR is not among the suffixes.
INSTANTIATE_TEST_SUITE_P(Table, SymbolSplit, ::testing::Values(
    SplitCase{"BTC-USDT", true, "BTC", "USDT"}, SplitCase{"BTC/USDT", true, "BTC", "USDT"},
    SplitCase{"BTC_USDT", true, "BTC", "USDT"}, SplitCase{"BTC:USDT", true, "BTC", "USDT"},
    SplitCase{"A-B/C", true, "A", "B/C"}, SplitCase{"-USDT", true, "", "USDT"},
    SplitCase{"BTC-", true, "BTC", ""}, SplitCase{"-", true, "", ""},
    SplitCase{"BTCUSDT", true, "BTC", "USDT"}, SplitCase{"ETHUSDC", true, "ETH", "USDC"},
    SplitCase{"BTCUSD", true, "BTC", "USD"}, SplitCase{"BTCUSDTM", true, "BTC", "USDTM"},
    SplitCase{"ETHFDUSD", true, "ETH", "FDUSD"}, SplitCase{"btcusdt", true, "btc", "usdt"},
    SplitCase{"BTCusdt", true, "BTC", "usdt"}, SplitCase{"USDT", true, "", "USDT"},
    SplitCase{"USD", true, "", "USD"}, SplitCase{"BTCUsdt", false, "", ""},
    SplitCase{"US", false, "", ""}, SplitCase{"BTCEUR", false, "", ""},
    SplitCase{"", false, "", ""}, SplitCase{"ÉTHUSDT", true, "ÉTH", "USDT"},
    SplitCase{"BTCUSDÉ", false, "", ""}));

TEST(Symbol, KeepsAtMost23Bytes) {
    EXPECT_EQ(Symbol::from_str(std::string(30, 'A')).str(), std::string(23, 'A'));
    EXPECT_EQ(Symbol::from_str(std::string(23, 'A')).str(), std::string(23, 'A'));
}

TEST(Symbol, NeverCutsACharacterInHalf) {
    // 22 ASCII bytes, then a 2-byte character that would straddle the limit.
    const std::string text = std::string(22, 'A') + "é";
    // The character is dropped whole, so the stored text is 22 bytes, one under the cap.
    EXPECT_EQ(Symbol::from_str(text).str(), std::string(22, 'A'));
    const std::string emoji = std::string(20, 'A') + "😀";  // 4 bytes: 20 + 4 = 24
    EXPECT_EQ(Symbol::from_str(emoji).str(), std::string(20, 'A'));
}

TEST(Symbol, HashIsTheSumOfCodePoints) {
    // B, T and C are 66 + 84 + 67 = 217. Order does not matter, so CTB collides with BTC.
    EXPECT_EQ(Symbol::from_str("BTC").hash(), 217u);
    EXPECT_EQ(Symbol::from_str("").hash(), 0u);
    EXPECT_EQ(Symbol::from_str("é€").hash(), 0xE9u + 0x20ACu);
    EXPECT_EQ(Symbol::from_str("CTB").hash(), Symbol::from_str("BTC").hash());
}

TEST(Symbol, EqualityIsByteEquality) {
    EXPECT_EQ(Symbol::from_str("BTC"), Symbol::from_str("BTC"));
    EXPECT_NE(Symbol::from_str("BTC"), Symbol::from_str("btc"));
    // Both are cut to 23 bytes before comparing, so they are equal.
    EXPECT_EQ(Symbol::from_str(std::string(30, 'x')), Symbol::from_str(std::string(25, 'x')));
}

}  // namespace
}  // namespace quorvex::datasource
