#include "datasource/topic.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <span>

#include "datasource/debug_quote.hpp"
#include "datasource/siphash.hpp"
#include "datasource/symbol.hpp"

namespace quorvex::datasource {

void QueryParams::set(std::string key, std::string value) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& e, const std::string& k) { return e.first < k; });
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        entries_.emplace(it, std::move(key), std::move(value));
    }
}

namespace {

/// Sorts pairs by key, stably, and collapses equal keys to the last one's value; returns the
/// number of pairs kept at the front. Queries are short: an insertion sort needs no buffer.
template <class Pair>
std::size_t sort_and_collapse(std::span<Pair> pairs) {
    const auto by_key = [](const Pair& a, const Pair& b) { return a.first < b.first; };
    if (pairs.size() > 32) {
        std::stable_sort(pairs.begin(), pairs.end(), by_key);
    } else {
        for (std::size_t i = 1; i < pairs.size(); ++i) {
            for (std::size_t k = i; k > 0 && by_key(pairs[k], pairs[k - 1]); --k) std::swap(pairs[k], pairs[k - 1]);
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (kept > 0 && pairs[kept - 1].first == pairs[i].first) {
            pairs[kept - 1].second = std::move(pairs[i].second);
        } else {
            if (kept != i) pairs[kept] = std::move(pairs[i]);
            ++kept;
        }
    }
    return kept;
}

}  // namespace

QueryParams QueryParams::from_pairs(std::vector<Entry> pairs) {
    pairs.resize(sort_and_collapse(std::span(pairs)));
    QueryParams params;
    params.entries_ = std::move(pairs);
    return params;
}

QueryParams QueryParams::from_views(std::span<std::pair<std::string_view, std::string_view>> pairs) {
    // Sorting views moves no text; the strings are made once, in their final place.
    const std::size_t kept = sort_and_collapse(pairs);
    QueryParams params;
    params.entries_.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) params.entries_.emplace_back(pairs[i].first, pairs[i].second);
    return params;
}

const std::string* QueryParams::find(std::string_view key) const noexcept {
    return const_cast<QueryParams*>(this)->find(key);
}

std::string* QueryParams::find(std::string_view key) noexcept {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const Entry& e, std::string_view k) { return e.first < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

namespace {

using QueryView = std::pair<std::string_view, std::string_view>;

/// Splits "k=v&k=v" into `out` and returns the number of pairs, or nullopt when `out` is too
/// small. Pieces without "=" are dropped; a value ends at a second "=".
std::optional<std::size_t> split_query(std::string_view query, std::span<QueryView> out) {
    const auto find = [](const char* from, const char* to, char c) {
        const void* at = std::memchr(from, c, static_cast<std::size_t>(to - from));
        return at != nullptr ? static_cast<const char*>(at) : to;
    };
    std::size_t count = 0;
    const char* piece = query.data();
    const char* const end = piece + query.size();
    while (true) {
        const char* const piece_end = find(piece, end, '&');
        const char* const eq = find(piece, piece_end, '=');
        if (eq != piece_end) {
            if (count == out.size()) return std::nullopt;
            const char* const value_end = find(eq + 1, piece_end, '=');
            out[count++] = {std::string_view(piece, static_cast<std::size_t>(eq - piece)),
                            std::string_view(eq + 1, static_cast<std::size_t>(value_end - eq - 1))};
        }
        if (piece_end == end) return count;
        piece = piece_end + 1;
    }
}

QueryParams parse_query(std::string_view query) {
    // Typical queries fit on the stack; the pairs are views until they reach their final place.
    std::array<QueryView, 16> inline_pairs;
    if (const auto count = split_query(query, inline_pairs)) {
        return QueryParams::from_views(std::span(inline_pairs).first(*count));
    }
    std::vector<QueryView> pairs(1 + static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')));
    return QueryParams::from_views(std::span(pairs).first(*split_query(query, pairs)));
}

/// A naive search: provider names are a few bytes long, shorter than a call into memchr/memcmp.
bool contains(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < part.size() && text[i + k] == part[k]) ++k;
        if (k == part.size()) return true;
    }
    return false;
}

/// Rewrites the `symbol` of a candle topic into the provider's own form (BTCUSDT for bybit and
/// binance, BTC-USD for coinbase); false when the value is no trading pair.
bool normalise_candle_symbol(std::string_view provider, std::string& value) {
    // A Symbol keeps only 23 bytes; a longer value would silently turn into another instrument.
    if (value.size() > Symbol::capacity) return false;
    const Symbol symbol = Symbol::from_str(value);
    const auto pair = symbol.split();
    if (!pair) return false;
    const auto [base, quote] = *pair;
    // Without a separator, base and quote already spell the value: BTCUSDT stays as it is.
    const bool separated = base.size() + quote.size() != value.size();
    if (separated && (contains(provider, "bybit") || contains(provider, "binance"))) {
        std::string joined;
        joined.reserve(base.size() + quote.size());
        joined.append(base).append(quote);
        value = std::move(joined);
    }
    if (contains(provider, "coinbase")) {
        std::string dashed;
        dashed.reserve(base.size() + 1 + quote.size());
        dashed.append(base).append("-").append(quote);
        value = std::move(dashed);
    }
    return true;
}

void append_query(std::string& out, const QueryParams& params) {
    for (const auto& [key, value] : params) {
        out.append(key).append("=").append(value).append("&");
    }
    // Every trailing "&" goes, including those that ended the last value.
    while (!out.empty() && out.back() == '&') out.pop_back();
}

}  // namespace

Result<Topic, std::string> Topic::parse(std::string_view text) {
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) return fail(std::string(topic_errors::missing_endpoint));
    if (text.find('|', bar + 1) != std::string_view::npos) return fail(std::string(topic_errors::bad_format));

    const std::string_view rest = text.substr(bar + 1);
    const std::size_t question = rest.find('?');
    Topic topic{std::string(text.substr(0, bar)), std::string(rest.substr(0, question)), {}};

    if (std::string_view(topic.provider) == "cryptoquant") {
        if (const std::size_t at = topic.endpoint.find("flow/"); at != std::string::npos) {
            topic.endpoint.replace(at, 5, "flows/");
        }
    }
    if (question != std::string_view::npos) {
        topic.params = parse_query(rest.substr(question + 1));
    }

    if (std::string_view(topic.endpoint) == "candle") {
        if (std::string* symbol = topic.params.find("symbol");
            symbol != nullptr && !normalise_candle_symbol(topic.provider, *symbol)) {
            return fail(std::string(topic_errors::invalid_symbol));
        }
    }
    return topic;
}

std::string Topic::query_params_str() const {
    std::string out;
    append_query(out, params);
    return out;
}

std::string Topic::endpoint_with_query_params() const {
    std::string out = endpoint;
    if (!params.empty()) {
        out.push_back('?');
        // Trailing "&" removal must not eat into the endpoint: render the query on its own.
        std::string query;
        append_query(query, params);
        out.append(query);
    }
    return out;
}

std::string Topic::to_string() const {
    std::string out;
    out.reserve(provider.size() + 1 + endpoint.size() + 16 * params.size());
    out.append(provider).push_back('|');
    out.append(endpoint_with_query_params());
    return out;
}

std::uint64_t Topic::hash() const {
    SipHasher13 hasher;
    hasher.write(provider);
    hasher.write_byte(0xFF);
    hasher.write(endpoint_with_query_params());
    hasher.write_byte(0xFF);
    return hasher.finish();
}

std::string Topic::debug_string() const {
    std::string out = "Topic { provider: ";
    append_debug_quoted(out, provider);
    out += ", endpoint: ";
    append_debug_quoted(out, endpoint);
    out += ", params: {";
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, key);
        out += ": ";
        append_debug_quoted(out, value);
    }
    out += "} }";
    return out;
}

bool operator==(const Topic& a, const Topic& b) {
    return a.provider == b.provider && a.endpoint_with_query_params() == b.endpoint_with_query_params();
}

}  // namespace quorvex::datasource
