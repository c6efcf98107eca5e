#pragma once

// What the client tests share: building requests, waiting (bounded) for outcomes, describing them,
// quick retry policies and the common server scripts.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "test_server.hpp"

namespace quorvex::http::client_test_support {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace ts = test_servers;

/// The longest any single request of these tests may take before the test gives up on it.
constexpr milliseconds kRequestBound = 20s;

inline Request make_request(std::string_view url, std::string method = "GET", std::vector<Header> headers = {},
                     std::optional<std::string> body = std::nullopt) {
    auto parsed = parse_url(url);
    if (!parsed.ok()) throw std::invalid_argument("bad test URL: " + std::string(url));
    return Request{std::move(method), std::move(parsed).value(), std::move(headers), std::move(body)};
}

/// Sends `request` and waits (bounded) for its outcome.
inline RequestOutcome perform(const Client& client, Request request, runtime::CancellationPtr cancel = nullptr) {
    auto promise = std::make_shared<std::promise<RequestOutcome>>();
    auto future = promise->get_future();
    client.request(
        std::move(request), [promise](RequestOutcome outcome) { promise->set_value(std::move(outcome)); }, std::move(cancel));
    if (future.wait_for(kRequestBound) != std::future_status::ready) return RequestPanic{"no outcome in time"};
    return future.get();
}

inline RequestOutcome get(const Client& client, std::string_view url, std::vector<Header> headers = {}) {
    return perform(client, make_request(url, "GET", std::move(headers)));
}

/// "status N" for a response, the display text for an error.
inline std::string describe(const RequestOutcome& outcome) {
    if (const auto* response = std::get_if<Response>(&outcome)) return "status " + std::to_string(response->status);
    if (const auto* error = std::get_if<HttpError>(&outcome)) return error->to_string();
    return "panic: " + std::get<RequestPanic>(outcome).message;
}

/// A retry policy short enough for tests: intervals of 5 to 20 ms.
inline ClientOptions quick(milliseconds total = 300ms, milliseconds attempt = 10s) {
    ClientOptions options;
    options.retry = RetryPolicy{5ms, 20ms, total};
    options.attempt_timeout = attempt;
    return options;
}

inline ts::Handler always(ts::Script script) {
    return [script](const ts::ReceivedRequest&, std::size_t) { return script; };
}

/// Runs `fault` for the first `count` requests, then answers 200 "ok".
inline ts::Handler first(std::size_t count, ts::Script fault) {
    return [count, fault](const ts::ReceivedRequest&, std::size_t index) {
        return index < count ? fault : ts::Script{ts::send(ts::response(200, "ok"))};
    };
}

/// "Request failed after N retries" -> N, or -1 for any other text.
inline long retries_in(const std::string& text) {
    static const std::regex pattern("Request failed after ([1-9][0-9]*) retries");
    std::smatch match;
    return std::regex_match(text, match, pattern) ? std::stol(match[1]) : -1;
}

}  // namespace quorvex::http::client_test_support
