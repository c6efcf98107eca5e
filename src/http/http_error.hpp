#pragma once

// The error of the HTTP component. A failure that came back through the client stack
// (`middleware`) displays the text it carries; the header errors have fixed texts.

#include <string>
#include <string_view>

namespace quorvex::http {

struct HttpError {
    enum class Kind {
        middleware,        ///< any failure of sending or receiving; `message` is its text
        bad_header_name,   ///< "invalid HTTP header name"
        bad_header_value,  ///< "failed to parse header value"
        bad_framing,       ///< a caller's content-length or transfer-encoding that the body contradicts
    };
    Kind kind;
    std::string message;

    static HttpError middleware(std::string text) { return {Kind::middleware, std::move(text)}; }
    static HttpError bad_header_name() { return {Kind::bad_header_name, {}}; }
    static HttpError bad_header_value() { return {Kind::bad_header_value, {}}; }
    static HttpError bad_framing() { return {Kind::bad_framing, {}}; }

    std::string to_string() const;
};

/// The HTTP layer's texts for one failed attempt.
namespace failure_text {
inline constexpr std::string_view builder = "builder error";
inline constexpr std::string_view send = "error sending request";
inline constexpr std::string_view redirect = "error following redirect";
inline constexpr std::string_view body = "request or response body error";
inline constexpr std::string_view decode = "error decoding response body";

/// "<what> for url (<url>)"
std::string for_url(std::string_view what, std::string_view url);
}  // namespace failure_text

}  // namespace quorvex::http
