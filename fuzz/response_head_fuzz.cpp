// Response heads from anywhere, line by line as libcurl hands them over: reading must never crash,
// a head that ended stays ended, and only token names in lower case reach the headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_checks.hpp"
#include "http/response_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex::http;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ResponseHeadReader reader;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        const auto before = reader.state();
        const auto after = reader.take(line);
        if (before != ResponseHeadReader::State::reading && after != before) __builtin_trap();
        if (after == ResponseHeadReader::State::complete && (reader.status() < 200 || reader.status() > 999)) __builtin_trap();
    }
    for (const auto& [name, value] : reader.headers()) {
        if (!is_token(name) || to_lower_ascii(name) != name) __builtin_trap();
        if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
    }
    return 0;
}
