/*
 * Builds the displayed text of an HTTP error, and the "for url" text of a failed attempt.
 */
#include "http/http_error.hpp"

namespace quorvex::http {

std::string HttpError::to_string() const {
    switch (kind) {
        case Kind::middleware: return message;
        case Kind::bad_header_name: return "invalid HTTP header name";
        case Kind::bad_header_value: return "failed to parse header value";
        case Kind::bad_framing: return "invalid HTTP header value: content-length or transfer-encoding does not match the body";
    }
    // Reached only with a kind value outside the enum; the carried message is shown.
    return message;
}

std::string failure_text::for_url(std::string_view what, std::string_view url) {
    // for_url("error sending request", "u") gives "error sending request for url (u)".
    std::string text(what);
    text.append(" for url (").append(url).append(")");
    return text;
}

}  // namespace quorvex::http
