#pragma once

// URLs as the WHATWG URL Standard parses and serialises them: the basic URL parser (with an
// optional base URL; always UTF-8), host parsing with IDNA (UTS #46 through libidn2), IPv4 and
// IPv6 hosts, opaque hosts, and the serialiser that produces href.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quorvex::http {

/// Why a URL did not parse. Each failure of the parser maps to the closest of these.
enum class UrlError {
    empty_host,                              // a special URL without a host, "http://user@/"
    idna,                                    // the domain failed UTS #46 processing
    invalid_port,                            // a port with non-digits or above 65535
    invalid_ipv4_address,                    // a host ending in a number that is not an IPv4 address
    invalid_ipv6_address,                    // anything wrong between "[" and "]"
    invalid_domain_character,                // a forbidden code point in a domain or opaque host
    relative_url_without_base,               // no scheme and no base URL
    relative_url_with_cannot_be_a_base_base, // no scheme and a base with an opaque path
    overflow,                                // input or result longer than 4 GB
};

/// The fixed English message for an error, as the Python layer shows it.
std::string_view to_string(UrlError error) noexcept;

/// A parsed URL. Immutable; every component is a view into href().
class Url {
public:
    /// The serialisation: scheme ":" ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment].
    const std::string& href() const noexcept { return href_; }

    /// The scheme in lower case, without the ":".
    std::string_view scheme() const noexcept { return view(0, scheme_end_); }
    std::string_view username() const noexcept { return view(username_begin_, username_end_); }
    std::string_view password() const noexcept { return view(password_begin_, password_end_); }
    bool has_credentials() const noexcept { return username_end_ > username_begin_ || password_end_ > password_begin_; }

    /// The serialised host: a domain, "a.b.c.d", "[v6]", an opaque host, or "" (none or empty).
    std::string_view host() const noexcept { return view(host_begin_, host_end_); }
    /// False when the host is null, as for "mailto:x"; true for the empty host of "file:///x".
    bool has_host() const noexcept { return has_host_; }

    /// The port when it was given and is not the scheme's default port.
    std::optional<std::uint16_t> port() const noexcept {
        return has_port_ ? std::optional<std::uint16_t>(port_) : std::nullopt;
    }
    /// port(), else the default port of a special scheme, else 0.
    std::uint16_t port_or_known_default() const noexcept;

    /// The serialised path: "/a/b" for a list of segments, the text itself for an opaque path.
    std::string_view path() const noexcept { return view(path_begin_, path_end_); }
    /// True for URLs like "mailto:x" whose path is a single opaque string.
    bool has_opaque_path() const noexcept { return opaque_path_; }

    /// The query without the "?"; empty when absent (see has_query()).
    std::string_view query() const noexcept { return has_query_ ? view(path_end_ + 1, query_end_) : std::string_view(); }
    bool has_query() const noexcept { return has_query_; }
    /// The fragment without the "#"; empty when absent (see has_fragment()).
    std::string_view fragment() const noexcept {
        return has_fragment_ ? view(query_end_ + 1, static_cast<std::uint32_t>(href_.size())) : std::string_view();
    }
    bool has_fragment() const noexcept { return has_fragment_; }

    /// True for the special schemes ftp, file, http, https, ws and wss.
    bool is_special() const noexcept { return special_; }

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
    friend class UrlWriter;
    Url() = default;

    std::string_view view(std::uint32_t begin, std::uint32_t end) const noexcept {
        return std::string_view(href_).substr(begin, end - begin);
    }

    std::string href_;
    // Offsets into href_. The query, when present, starts at path_end_ + 1; the fragment at
    // query_end_ + 1.
    std::uint32_t scheme_end_ = 0;
    std::uint32_t username_begin_ = 0, username_end_ = 0;
    std::uint32_t password_begin_ = 0, password_end_ = 0;
    std::uint32_t host_begin_ = 0, host_end_ = 0;
    std::uint32_t path_begin_ = 0, path_end_ = 0;
    std::uint32_t query_end_ = 0;
    std::uint16_t port_ = 0;
    bool has_port_ = false;
    bool has_host_ = false;
    bool opaque_path_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
    bool special_ = false;
};

/// Parses an absolute URL (no base URL).
Result<Url, UrlError> parse_url(std::string_view input);

/// Parses input against a base URL, resolving relative references.
Result<Url, UrlError> parse_url(std::string_view input, const Url& base);

}  // namespace quorvex::http
