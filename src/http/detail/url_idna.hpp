#pragma once

// Domain to ASCII for the host parser: the URL Standard's "domain parser" with beStrict false,
// i.e. UTS #46 ToASCII with CheckHyphens=false, CheckBidi=true, CheckJoiners=true,
// UseSTD3ASCIIRules=false, Transitional_Processing=false, VerifyDnsLength=false and
// IgnoreInvalidPunycode=false, followed by the empty-result and forbidden-code-point checks.

#include <string>
#include <string_view>

#include "http/url.hpp"
#include "support/result.hpp"

namespace quorvex::http::detail {

/// domain is valid UTF-8 (already percent-decoded). An ASCII domain is only lowercased; any
/// other goes through UTS #46. Fails with idna, empty_host or invalid_domain_character.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain);

/// RFC 3492 Punycode of a label, without the "xn--" prefix. False on arithmetic overflow.
bool punycode_encode(std::u32string_view input, std::string& output);

/// The reverse; false unless input is well-formed Punycode of Unicode scalar values. Input must
/// be ASCII.
bool punycode_decode(std::string_view input, std::u32string& output);

}  // namespace quorvex::http::detail
