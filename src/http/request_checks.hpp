#pragma once

// Checks of what a caller puts into a request, done before anything is sent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::http {

/// An RFC 9110 token: one or more of ALPHA DIGIT ! # $ % & ' * + - . ^ _ ` | ~
bool is_token(std::string_view text) noexcept;

/// A method is any token; standard names and extension methods alike keep their case.
inline bool is_valid_method(std::string_view method) noexcept { return is_token(method); }

/// A header name is a token.
inline bool is_valid_header_name(std::string_view name) noexcept { return is_token(name); }

/// A header value may hold any byte but the controls 0x00-0x08, 0x0A-0x1F and 0x7F; tab and
/// bytes from 0x80 up are allowed.
bool is_valid_header_value(std::string_view value) noexcept;

/// The client frames every message itself: a caller's content-length must be the body's length (0
/// without a body), and a caller's transfer-encoding may only be "chunked" for a body that has no
/// content-length next to it. Anything else would let the server read a different message than
/// the one sent (the rest of the body taken for a second request). Repeats of the same
/// content-length are dropped. `headers` are the converted ones: names in lower case.
bool framing_matches_body(std::vector<std::pair<std::string, std::string>>& headers, const std::optional<std::string>& body);

/// ASCII lower case, as header names go on the wire.
std::string to_lower_ascii(std::string_view text);

}  // namespace quorvex::http
