/*
 * Renders exchange errors as debug text, one case per variant. The HTTP, WebSocket and JSON
 * renderings are nested inside parentheses or named fields.
 */
#include "exchanges/error.hpp"

#include "datasource/debug_quote.hpp"

namespace quorvex::exchanges {
std::string debug_string(const http::HttpError& error) {
    switch (error.kind) {
        case http::HttpError::Kind::middleware: return "Middleware(" + datasource::debug_quoted(error.message) + ")";
        case http::HttpError::Kind::bad_header_name: return "BadHeaderName";
        case http::HttpError::Kind::bad_header_value: return "BadHeaderValue";
        case http::HttpError::Kind::bad_framing: return "BadFraming";
    }
    // This is reached only for a kind outside the enumerators, and gives an empty string.
    return {};
}

std::string debug_string(const ExchangeWsError& error) {
    struct Visitor {
        std::string operator()(const ExchangeWsError::ConnectFailure& e) const {
            return "ConnectFailure(" + websocket::debug_string(e.error) + ")";
        }
        std::string operator()(const ExchangeWsError::HttpLayer& e) const { return "HttpLayer(" + debug_string(e.error) + ")"; }
        std::string operator()(const ExchangeWsError::FailedJson& e) const { return "FailedJson(" + e.error.debug() + ")"; }
        std::string operator()(const ExchangeWsError::InvalidPagination& e) const {
            return "InvalidPagination(" + datasource::debug_quoted(e.text) + ")";
        }
        std::string operator()(const ExchangeWsError::Failed& e) const {
            return "Failed { error: " + debug_string(e.error) + ", message: " + datasource::debug_quoted(e.message) + " }";
        }
    };
    // Visitor has a case for each of the five alternatives. An alternative added to Variant
    // without a case here stops this call from compiling.
    return std::visit(Visitor{}, error.value());
}

// The text form is not a separate format: it is the debug rendering itself.
std::string to_string(const ExchangeWsError& error) { return debug_string(error); }

}  // namespace quorvex::exchanges
