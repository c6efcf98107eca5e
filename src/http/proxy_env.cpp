/*
 * Picks the proxy for a URL from environment variables and decides which hosts bypass it.
 * environment_proxy reads the scheme's variable, then all_proxy, and checks no_proxy through
 * bypasses_proxy. bypasses_proxy matches '*', exact names, dot-bounded domain suffixes and address
 * ranges, the ranges compared bit by bit after inet_pton. forwards_requests tells proxies that
 * take absolute-form requests apart from others by their scheme.
 */
#include "http/proxy_env.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "http/request_checks.hpp"

namespace quorvex::http {
namespace {

/// The variable's value, lower-case name first; nothing when neither is set.
std::optional<std::string_view> variable(const char* lower, const char* upper) {
    // A variable that is set but empty still counts as found and ends the search. A null upper
    // skips the upper-case name.
    if (const char* value = std::getenv(lower)) return std::string_view(value);
    if (upper != nullptr) {
        if (const char* value = std::getenv(upper)) return std::string_view(value);
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

/// Whether the IP literal `host` lies in `network` ("address/prefix length", IPv4 or IPv6).
bool in_network(const std::string& host, std::string_view network) {
    const std::size_t slash = network.find('/');
    const std::string address(network.substr(0, slash));
    const std::string_view bits_text = network.substr(slash + 1);
    if (bits_text.empty() || bits_text.size() > 3 ||
        !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // The family follows the network's address, so a host of the other family fails inet_pton and
    // does not match.
    const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    unsigned char wanted[16]{};
    unsigned char given[16]{};
    if (::inet_pton(family, address.c_str(), wanted) != 1 || ::inet_pton(family, host.c_str(), given) != 1) return false;
    const std::size_t size = family == AF_INET ? 4 : 16;
    const std::size_t bits = std::stoul(std::string(bits_text));
    if (bits > size * 8) return false;
    if (std::memcmp(wanted, given, bits / 8) != 0) return false;
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFFu << (8 - bits % 8));
    return (wanted[bits / 8] & mask) == (given[bits / 8] & mask);
}

}  // namespace

std::optional<std::string> environment_proxy(const Url& url) {
    std::optional<std::string_view> proxy;
    if (url.scheme() == "http") {
        proxy = variable("http_proxy", std::getenv("REQUEST_METHOD") == nullptr ? "HTTP_PROXY" : nullptr);
    } else if (url.scheme() == "https") {
        proxy = variable("https_proxy", "HTTPS_PROXY");
    }
    if (!proxy) proxy = variable("all_proxy", "ALL_PROXY");
    // A scheme variable that is set but blank, such as http_proxy="", gives a direct connection.
    // all_proxy is not consulted in that case, because proxy is already set.
    if (!proxy || trim(*proxy).empty()) return std::nullopt;
    if (const auto no_proxy = variable("no_proxy", "NO_PROXY"); no_proxy && bypasses_proxy(url.host(), *no_proxy)) {
        return std::nullopt;
    }
    return std::string(trim(*proxy));
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
    // Brackets are removed so that an IPv6 host compares against entries written with or without
    // them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string name = to_lower_ascii(host);
    while (!no_proxy.empty()) {
        const std::size_t end = no_proxy.find_first_of(", ");
        std::string_view entry = trim(no_proxy.substr(0, end));
        // Entries split at each comma or space. Empty pieces, as from ", ", trim to nothing and
        // are skipped further down.
        no_proxy.remove_prefix(end == std::string_view::npos ? no_proxy.size() : end + 1);
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        if (entry.find('/') != std::string_view::npos) {
            if (in_network(name, entry)) return true;  // an address range, as "10.0.0.0/8"
            continue;
        }
        while (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty()) continue;
        const std::string suffix = to_lower_ascii(entry);
        if (name == suffix) return true;
        // A suffix matches only at a label boundary. The entry "example.com" (or ".example.com")
        // matches "api.example.com" but not "badexample.com".
        if (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.') return true;
    }
    return false;
}

bool forwards_requests(std::string_view proxy) {
    const std::size_t separator = proxy.find("://");
    if (separator == std::string_view::npos) return true;  // no scheme: an HTTP proxy
    const std::string scheme = to_lower_ascii(proxy.substr(0, separator));
    return scheme == "http" || scheme == "https";
}

}  // namespace quorvex::http
