#include "datasource/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvex::datasource {
namespace {

// Expected digests from CPython 3.13 (its hash algorithm is SipHash-1-3; with PYTHONHASHSEED=0
// both keys are zero): `hash(message) & (2**64 - 1)`.
struct Vector {
    std::string message;
    std::uint64_t digest;
};

std::string bytes_0_to_63() {
    std::string s;
    for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(SipHash13, MatchesReferenceDigests) {
    const Vector vectors[] = {
        {"a", 4644417185603328019ULL},
        {"abcdefg", 7904145750247929094ULL},
        {"abcdefgh", 4574395652268504554ULL},
        {"p|e\xff", 9399586762588009016ULL},
        {"bybit\xff" "candle?interval=1m&symbol=BTCUSDT\xff", 17475859633251814780ULL},
        {bytes_0_to_63(), 8493894268803903686ULL},
    };
    for (const auto& v : vectors) {
        SipHasher13 whole;
        whole.write(v.message);
        EXPECT_EQ(whole.finish(), v.digest) << v.message;
        // Written in uneven pieces, the digest is the same.
        SipHasher13 pieces;
        for (std::size_t i = 0; i < v.message.size(); i += 3) pieces.write(std::string_view(v.message).substr(i, 3));
        EXPECT_EQ(pieces.finish(), v.digest) << v.message;
    }
}

}  // namespace
}  // namespace quorvex::datasource
