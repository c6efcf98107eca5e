#include "datasource/symbol.hpp"

#include <algorithm>

namespace quorvex::datasource {
namespace {

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

bool is_separator(char c) { return c == '-' || c == '/' || c == ':' || c == '_'; }

// Quote currencies recognised at the end of an unseparated pair: longest first, and within one
// length in this order. Exact case only: all upper or all lower.
constexpr std::array<std::string_view, 12> kQuoteNames = {
    "FDUSD", "fdusd", "USDTM", "usdtm", "USDCM", "usdcm",
    "USDT",  "USDC",  "usdt",  "usdc",
    "USD",   "usd",
};

/// A byte loop from the end rather than memcmp: the names are 3 to 5 bytes, most tests fail on
/// the last byte, and this runs for every candle topic.
bool ends_with(std::string_view text, std::string_view suffix) {
    if (suffix.size() > text.size()) return false;
    for (std::size_t i = 1; i <= suffix.size(); ++i) {
        if (text[text.size() - i] != suffix[suffix.size() - i]) return false;
    }
    return true;
}

}  // namespace

Symbol Symbol::from_str(std::string_view text) noexcept {
    std::size_t length = std::min(text.size(), capacity);
    if (length < text.size()) {
        // Never keep half a character: step back over continuation bytes to the lead byte.
        while (length > 0 && is_utf8_continuation(text[length])) --length;
    }
    Symbol symbol;
    symbol.length_ = static_cast<std::uint8_t>(length);
    std::copy_n(text.data(), length, symbol.bytes_.data());
    return symbol;
}

std::optional<std::pair<std::string_view, std::string_view>> Symbol::split() const noexcept {
    const std::string_view text = str();
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (is_separator(text[at])) return std::pair{text.substr(0, at), text.substr(at + 1)};
    }
    if (text.size() < 3) return std::nullopt;
    for (const std::string_view quote : kQuoteNames) {
        if (ends_with(text, quote)) {
            const std::size_t base_length = text.size() - quote.size();
            return std::pair{text.substr(0, base_length), text.substr(base_length)};
        }
    }
    return std::nullopt;
}

std::uint64_t Symbol::hash() const noexcept {
    // The stored text is valid UTF-8 (from_str never cuts a character), so decode it plainly.
    std::uint64_t sum = 0;
    const std::string_view text = str();
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        std::uint32_t code = extra == 0 ? lead : lead & (0x3FU >> extra);
        for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        }
        sum += code;
        i += extra + 1;
    }
    return sum;
}

}  // namespace quorvex::datasource
