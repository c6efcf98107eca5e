#pragma once

// A Topic names one stream of market data at one provider: "{provider}|{endpoint}?{query}".
// Topics are compared and hashed on their rendered text, so two topics that print the same are
// the same topic.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace quorvex::datasource {

/// Query parameters, kept sorted by key (byte-wise) with each key at most once.
class QueryParams {
public:
    using Entry = std::pair<std::string, std::string>;

    /// Sorts `pairs` by key; of equal keys the last one's value wins.
    static QueryParams from_pairs(std::vector<Entry> pairs);
    static QueryParams from_views(std::span<std::pair<std::string_view, std::string_view>> pairs);
    /// Inserts or replaces the value of `key`.
    void set(std::string key, std::string value);
    const std::string* find(std::string_view key) const noexcept;
    std::string* find(std::string_view key) noexcept;
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

struct Topic {
    std::string provider;
    std::string endpoint;
    QueryParams params;

    /// Parses and normalises topic text; the error is the parser's message.
    static Result<Topic, std::string> parse(std::string_view text);

    /// "k1=v1&k2=v2" in key order, with every trailing "&" removed; empty without parameters.
    std::string query_params_str() const;
    /// The endpoint, followed by "?" and the query when there are parameters.
    std::string endpoint_with_query_params() const;
    /// "{provider}|{endpoint_with_query_params}": the canonical text of a parsed topic.
    std::string to_string() const;
    /// SipHash-1-3 (zero keys) of provider, 0xFF, endpoint_with_query_params, 0xFF.
    std::uint64_t hash() const;
    /// Topic { provider: "..", endpoint: "..", params: {"k": "v"} }
    std::string debug_string() const;

    friend bool operator==(const Topic& a, const Topic& b);
};

/// Messages of the topic parser.
namespace topic_errors {
inline constexpr std::string_view missing_endpoint = "cannot find endpoint in the topic";
inline constexpr std::string_view bad_format = "topic must be in the '{provider}|{endpoint}' format";
inline constexpr std::string_view invalid_symbol = "invalid symbol '{symbol}'";
}  // namespace topic_errors

}  // namespace quorvex::datasource
