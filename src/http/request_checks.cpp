/*
 * Validates the method, header names, header values and framing headers a caller supplies, before
 * the request is sent.
 */
#include "http/request_checks.hpp"

#include <algorithm>
#include <array>

namespace quorvex::http {
namespace {

// Builds a 256-entry table, indexed by byte, that is true for the RFC 9110 tchar set; bytes from
// 0x80 up stay false.
constexpr std::array<bool, 256> make_token_table() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}

constexpr auto kTokenChars = make_token_table();

}  // namespace

bool is_token(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

bool is_valid_header_value(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool framing_matches_body(std::vector<std::pair<std::string, std::string>>& headers, const std::optional<std::string>& body) {
    // A content-length value is compared as exact decimal text. For a three-byte body, "03" or "3
    // " fails.
    const std::string length = std::to_string(body ? body->size() : 0);
    bool has_length = false;
    bool has_coding = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (it->first == "content-length") {
            if (it->second != length) return false;
            // A repeated content-length with the same value is erased. erase returns the next
            // element, so the increment is skipped.
            if (has_length) {
                it = headers.erase(it);
                continue;
            }
            has_length = true;
        } else if (it->first == "transfer-encoding") {
            std::string coding = to_lower_ascii(it->second);
            // The whole value, lower-cased, must be "chunked". A list such as "gzip, chunked", or
            // a second transfer-encoding header, fails.
            if (has_coding || coding != "chunked") return false;
            has_coding = true;
        }
        ++it;
    }
    // With transfer-encoding there must be a body and no content-length. Without it, any
    // content-length values that matched pass, as does having none.
    return !has_coding || (body && !has_length);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace quorvex::http
