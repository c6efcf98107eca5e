#pragma once

// The proxy for a request, chosen from the environment the way other HTTP clients do: the
// scheme's own variable, then all_proxy, each in lower case first; no_proxy (or NO_PROXY) lists
// the hosts that are reached directly. The client makes this choice itself and tells libcurl the
// result, so that it knows how the request goes on the wire.

#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace quorvex::http {

/// The proxy URL for `url`, or nothing for a direct connection. Upper-case HTTP_PROXY counts for
/// http URLs only outside a CGI environment (REQUEST_METHOD set): there a request header
/// ("Proxy:") arrives as HTTP_PROXY and would choose the proxy.
std::optional<std::string> environment_proxy(const Url& url);

/// Whether `no_proxy` (comma- or space-separated host names, domain suffixes with or without a
/// leading dot, IP addresses, address ranges such as "10.0.0.0/8", or "*") lists `host` (as
/// serialised: IPv6 in brackets).
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

/// Whether the proxy forwards plain HTTP requests in absolute form (an HTTP or HTTPS proxy) rather
/// than carrying a connection (SOCKS).
bool forwards_requests(std::string_view proxy);

}  // namespace quorvex::http
