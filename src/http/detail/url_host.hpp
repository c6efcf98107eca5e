#pragma once

// The host parser of the URL Standard and the serialisers of its IP addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"
#include "support/result.hpp"

namespace quorvex::http::detail {

enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

struct Host {
    HostKind kind;
    std::string serialized;  // what the host serialiser gives: IPv6 in brackets
};

using Ipv6Address = std::array<std::uint16_t, 8>;

/// Parses the host part of a URL. is_opaque is true for URLs whose scheme is not special.
Result<Host, UrlError> parse_host(std::string_view input, bool is_opaque);

/// The IPv4 parser; nullopt on failure. input is an ASCII domain that ends in a number.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);

/// True when the last label (ignoring one trailing dot) is all digits or "0x" and hex digits.
bool ends_in_a_number(std::string_view input);

/// The IPv6 parser for the text between "[" and "]"; nullopt on failure.
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);

/// RFC 5952 form: lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace quorvex::http::detail
