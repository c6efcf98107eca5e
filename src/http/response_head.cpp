#include "http/response_head.hpp"

#include <algorithm>
#include <optional>

#include "http/request_checks.hpp"

namespace quorvex::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view without_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

/// The code of "HTTP/<version> <3 digits>[ <reason>]", or nothing.
std::optional<int> status_code(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 5) return std::nullopt;
    const std::string_view rest = line.substr(space + 1);
    if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, is_digit)) return std::nullopt;
    if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
    return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

}  // namespace

ResponseHeadReader::State ResponseHeadReader::take(std::string_view line) {
    if (state_ != State::reading) return state_;  // trailers after a complete head are not headers
    line = without_line_end(line);
    if (line.starts_with("HTTP/")) {
        const auto code = status_code(line);
        if (!code || *code < 100) return state_ = State::malformed;
        status_ = *code;
        headers_.clear();
        in_head_ = true;
        return state_;
    }
    if (!in_head_) return state_ = State::malformed;
    if (line.empty()) return state_ = end_of_head();
    // A line that starts with white space continues the previous one (obs-fold): refused, as is
    // a name that is not a token ("x-sp " included), so no two readers can see different fields.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return state_ = State::malformed;
    headers_.emplace_back(to_lower_ascii(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return state_;
}

ResponseHeadReader::State ResponseHeadReader::end_of_head() {
    in_head_ = false;
    if (status_ == 101) return State::switching;
    if (status_ < 200) {
        headers_.clear();  // interim: the final head follows
        return State::reading;
    }
    return content_lengths_agree() ? State::complete : State::malformed;
}

bool ResponseHeadReader::content_lengths_agree() const {
    // Several values (as lines or as a list) frame the body only when they are one number.
    std::optional<std::string_view> length;
    for (const auto& [name, value] : headers_) {
        if (name != "content-length") continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trim(rest.substr(0, comma));
            if (item.empty() || !std::all_of(item.begin(), item.end(), is_digit)) return false;
            if (length && *length != item) return false;
            length = item;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return true;
}

}  // namespace quorvex::http
