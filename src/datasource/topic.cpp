#include "datasource/topic.hpp"

#include <algorithm>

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

QueryParams QueryParams::from_pairs(std::vector<Entry> pairs) {
    // Stable, so among equal keys the input order survives and the last occurrence can win.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    QueryParams params;
    params.entries_.reserve(pairs.size());
    for (auto& pair : pairs) {
        if (!params.entries_.empty() && params.entries_.back().first == pair.first) {
            params.entries_.back().second = std::move(pair.second);
        } else {
            params.entries_.push_back(std::move(pair));
        }
    }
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

/// Splits "k=v&k=v" into pairs. Pieces without "=" are dropped; a value ends at a second "=".
std::vector<QueryParams::Entry> parse_query(std::string_view query) {
    std::vector<QueryParams::Entry> pairs;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view value = piece.substr(eq + 1);
            value = value.substr(0, value.find('='));
            pairs.emplace_back(piece.substr(0, eq), value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// Rewrites the `symbol` of a candle topic into the provider's own form (BTCUSDT for bybit and
/// binance, BTC-USD for coinbase); false when the value is no trading pair.
bool normalise_candle_symbol(std::string_view provider, std::string& value) {
    // A Symbol keeps only 23 bytes; a longer value would silently turn into another instrument.
    if (value.size() > Symbol::capacity) return false;
    const Symbol symbol = Symbol::from_str(value);
    const auto pair = symbol.split();
    if (!pair) return false;
    const auto [base, quote] = *pair;
    if (contains(provider, "bybit") || contains(provider, "binance")) {
        value.assign(base).append(quote);
    }
    if (contains(provider, "coinbase")) {
        value.assign(base).append("-").append(quote);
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

    if (topic.provider == "cryptoquant") {
        if (const std::size_t at = topic.endpoint.find("flow/"); at != std::string::npos) {
            topic.endpoint.replace(at, 5, "flows/");
        }
    }
    if (question != std::string_view::npos) {
        topic.params = QueryParams::from_pairs(parse_query(rest.substr(question + 1)));
    }

    if (topic.endpoint == "candle") {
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
