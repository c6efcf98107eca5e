#pragma once

// A trading pair as one short text (BTCUSDT, BTC-USDT, btc_usdt, ...), held inline in 24 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvex::datasource {

class Symbol {
public:
    static constexpr std::size_t capacity = 23;

    Symbol() = default;

    /// Keeps the first 23 bytes of `text`; a cut that would split a UTF-8 character moves back
    /// to the end of the last complete character, so the stored text stays valid UTF-8.
    static Symbol from_str(std::string_view text) noexcept;

    std::string_view str() const noexcept { return {bytes_.data(), length_}; }

    /// Base and quote, both views into this symbol's storage; empty when the text does not split.
    std::optional<std::pair<std::string_view, std::string_view>> split() const noexcept;

    /// The sum of the Unicode code points of the text.
    std::uint64_t hash() const noexcept;

    friend bool operator==(const Symbol& a, const Symbol& b) noexcept { return a.str() == b.str(); }

private:
    std::uint8_t length_ = 0;
    std::array<char, capacity> bytes_{};
};

static_assert(sizeof(Symbol) == 24, "a Symbol is a 24-byte inline value");

}  // namespace quorvex::datasource
