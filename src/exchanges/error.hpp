#pragma once

// The error of the exchange component. Its text is its debug rendering: variant names, payloads in
// parentheses, named fields as "{ name: value, ... }", texts quoted with escapes.

#include <cstdint>
#include <string>
#include <variant>

#include "http/http_error.hpp"
#include "json/parse_error.hpp"
#include "websocket/error.hpp"

namespace quorvex::exchanges {

class ExchangeWsError {
public:
    struct ConnectFailure { websocket::Error error; };
    struct HttpLayer { http::HttpError error; };
    struct FailedJson { json::ParseError error; };
    struct InvalidPagination { std::string text; };
    struct Failed { http::HttpError error; std::string message; };
    using Variant = std::variant<ConnectFailure, HttpLayer, FailedJson, InvalidPagination, Failed>;

    ExchangeWsError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

    const Variant& value() const noexcept { return value_; }

private:
    Variant value_;
};

/// The debug rendering, e.g. `ConnectFailure(ConnectRejected { status: 403, reason: "no" })`.
std::string debug_string(const ExchangeWsError& error);
/// The text: the same as the debug rendering.
std::string to_string(const ExchangeWsError& error);

/// `Middleware("...")`, `BadHeaderName`, `BadHeaderValue`.
std::string debug_string(const http::HttpError& error);

}  // namespace quorvex::exchanges
