/*
 * Parses and serializes URL hosts. A bracketed input goes to the IPv6 parser, an opaque one is
 * checked for forbidden characters and percent-encoded, and any other input is percent-decoded and
 * mapped by domain_to_ascii. When that result's last label looks numeric it must parse as IPv4.
 * Addresses are stored in their serialized text, so a Host carries its final form.
 */
#include "http/detail/url_host.hpp"

#include <utility>
#include <vector>

#include "http/detail/url_idna.hpp"
#include "http/detail/url_text.hpp"

namespace quorvex::http::detail {
namespace {

// Always returns at least one part: empty input gives one empty part, and "a." gives "a" and "".
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The IPv4 number parser. Values are capped just above 2^32; nothing larger is ever valid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    std::uint64_t radix = 10;
    // A "0x" prefix selects hex and a leading 0 with more after it selects octal; "0x" alone
    // leaves an empty string, which parses as 0, and "0" alone stays decimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Clamping at 2^33 keeps value * radix + digit far from 64-bit overflow, and a clamped value
    // still fails every later limit, all of which are at most 2^32.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
    std::uint64_t value = 0;
    for (char c : input) {
        std::uint64_t digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<std::uint64_t>(hex_value(c));
        } else if (is_ascii_digit(c) && static_cast<std::uint64_t>(c - '0') < radix) {
            digit = static_cast<std::uint64_t>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kCap) value = kCap;
    }
    return value;
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

Result<Host, UrlError> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_code_point(c)) return fail(UrlError::invalid_domain_character);
    // Empty input gives HostKind::empty, not opaque.
    Host host{input.empty() ? HostKind::empty : HostKind::opaque, {}};
    percent_encode(host.serialized, input, kC0ControlSet);
    return host;
}

}  // namespace

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    // One trailing dot is ignored, so "a.1." ends in a number while "." and the empty string do
    // not.
    if (parts.back().empty()) {
        parts.pop_back();
        if (parts.empty()) return false;
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        // An all-decimal last part answers at once; otherwise it counts only if it parses as an
        // IPv4 number, so "0x1f" counts and "1a" does not.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    // Only one trailing empty part is dropped, and only when another part remains.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Past the end this returns -1, which no character can equal.
    const auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : -1; };
    const auto is_hex = [](int ch) { return ch >= 0 && is_ascii_hex_digit(static_cast<char>(ch)); };
    const auto is_digit = [](int ch) { return ch >= '0' && ch <= '9'; };

    if (c() == ':') {
        if (p + 1 >= input.size() || input[p + 1] != ':') return std::nullopt;
        p += 2;
        // A leading "::" is consumed whole, and piece and compress both become 1.
        compress = ++piece;
    }
    while (c() != -1) {
        if (piece == 8) return std::nullopt;
        if (c() == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits make a piece; a fifth is rejected below as an unexpected
        // character.
        while (length < 4 && is_hex(c())) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
            ++p;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            // A dot means the rest is an embedded IPv4 address: the hex digits just read are
            // rewound and read again as decimal, and two free pieces must remain.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(c())) return std::nullopt;
                while (is_digit(c())) {
                    const int number = c() - '0';
                    // A leading zero followed by more digits rejects the number, so "01" fails.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers fill one piece, high byte first, so 192.168 gives 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++p;
            // A colon must be followed by something; a single trailing colon fails.
            if (c() == -1) return std::nullopt;
        } else if (c() != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after the compression point to the end. In "1::2" the second colon
        // skips piece 1, leaving compress 2 and piece 3, and one swap moves the 2 from index 2 to
        // index 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    // The high byte comes first, so 0xC0A80001 gives 192.168.0.1.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFFU);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of zero pieces, if it is longer than one piece.
    std::optional<std::size_t> compress;
    // Starting at 1 means a single zero piece is never compressed, and the strict > keeps the
    // first of two equal runs.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }
    std::string out;
    constexpr char hex[] = "0123456789abcdef";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        // The run's ':' follows the previous piece's separator to form "::", and the zeros that
        // follow are skipped, so 1:0:0:0:0:0:0:2 gives "1::2".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (static_cast<unsigned>(address[i]) >> shift) & 0xFU;
            // Leading zeros are dropped but at least one digit is kept, so 0 gives "0" and 0x00AB
            // gives "ab".
            if (digit != 0 || started || shift == 0) {
                out.push_back(hex[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

Result<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(UrlError::invalid_ipv6_address);
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(UrlError::invalid_ipv6_address);
        // The brackets are stripped for parsing and put back around the serialized address.
        return Host{HostKind::ipv6, "[" + serialize_ipv6(*address) + "]"};
    }
    if (is_opaque) return parse_opaque_host(input);
    auto domain = domain_to_ascii(percent_decode(input));
    if (!domain.ok()) return fail(domain.error());
    if (ends_in_a_number(*domain)) {
        const auto address = parse_ipv4(*domain);
        if (!address) return fail(UrlError::invalid_ipv4_address);
        return Host{HostKind::ipv4, serialize_ipv4(*address)};
    }
    return Host{HostKind::domain, std::move(*domain)};
}

}  // namespace quorvex::http::detail
