#include "datasource/topic.hpp"

#include <algorithm>
#include <array>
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

std::size_t count_pieces(std::string_view query) {
    std::size_t pieces = 1;
    for (const char c : query) pieces += c == '&';
    return pieces;
}

/// Splits "k=v&k=v" into `out` (room for one pair per piece) and returns the number of pairs.
/// Pieces without "=" are dropped; a value ends at a second "=". One pass over the bytes.
std::size_t split_query(std::string_view query, std::span<QueryView> out) {
    std::size_t count = 0;
    std::size_t start = 0;
    std::size_t first_eq = std::string_view::npos;
    std::size_t second_eq = std::string_view::npos;
    for (std::size_t i = 0; i <= query.size(); ++i) {
        const char c = i < query.size() ? query[i] : '&';
        if (c == '=') {
            if (first_eq == std::string_view::npos) {
                first_eq = i;
            } else if (second_eq == std::string_view::npos) {
                second_eq = i;
            }
        } else if (c == '&') {
            if (first_eq != std::string_view::npos) {
                const std::size_t value_end = second_eq != std::string_view::npos ? second_eq : i;
                out[count++] = {query.substr(start, first_eq - start),
                                query.substr(first_eq + 1, value_end - first_eq - 1)};
            }
            start = i + 1;
            first_eq = second_eq = std::string_view::npos;
        }
    }
    return count;
}

QueryParams parse_query(std::string_view query) {
    const std::size_t pieces = count_pieces(query);
    // Typical queries fit on the stack; the pairs are views until they reach their final place.
    constexpr std::size_t kInline = 16;
    if (pieces <= kInline) {
        std::array<QueryView, kInline> inline_pairs;
        return QueryParams::from_views(std::span(inline_pairs).first(split_query(query, inline_pairs)));
    }
    std::vector<QueryView> pairs(pieces);
    return QueryParams::from_views(std::span(pairs).first(split_query(query, pairs)));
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

    Topic topic;
    topic.provider.assign(text.substr(0, bar));
    const std::string_view rest = text.substr(bar + 1);
    const std::size_t question = rest.find('?');
    topic.endpoint.assign(rest.substr(0, question));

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
