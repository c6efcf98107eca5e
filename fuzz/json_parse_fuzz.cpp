// Message bytes from anywhere: reading must never crash or recurse without bound, and what it
// accepts serializes to text that reads back to the same value (the serialization is a fixed
// point of the reader). Accepted values hold only valid UTF-8 and objects sorted by unique keys.
// simdjson, a strict reader of its own, must agree on what is JSON, apart from the documented
// differences: numbers beyond 64 bits (doubles here) and the nesting limit.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/parse.hpp"
#include "json/serialize.hpp"
#include "support/utf8.hpp"

namespace {

using namespace quorvex::json;

bool well_formed(const Value& value) {
    if (const auto* text = value.get_if<std::string>()) return quorvex::utf8::find_invalid(*text) == std::string_view::npos;
    if (const auto* items = value.get_if<Array>()) {
        for (const auto& item : *items)
            if (!well_formed(item)) return false;
    }
    if (const auto* members = value.get_if<Object>()) {
        for (std::size_t i = 0; i < members->size(); ++i) {
            const auto& member = (*members)[i];
            if (i > 0 && !((*members)[i - 1].key < member.key)) return false;
            if (quorvex::utf8::find_invalid(member.key) != std::string_view::npos || !well_formed(member.value))
                return false;
        }
    }
    return true;
}

bool simdjson_accepts(std::string_view text, simdjson::error_code& error) {
    static simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    error = parser.parse(padded).error();
    return error == simdjson::SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto value = parse(input);

    simdjson::error_code their_error = simdjson::SUCCESS;
    const bool they_accept = simdjson_accepts(input, their_error);
    if (!value.ok()) {
        (void)value.error().to_string();
        (void)value.error().debug();
        if (value.error().offset > size) __builtin_trap();
        if (they_accept && value.error().kind != ParseError::Kind::DepthLimitExceeded) __builtin_trap();
        return 0;
    }
    if (!they_accept && their_error != simdjson::NUMBER_ERROR && their_error != simdjson::DEPTH_ERROR) __builtin_trap();
    if (quorvex::utf8::find_invalid(input) != std::string_view::npos) __builtin_trap();
    if (!well_formed(*value)) __builtin_trap();

    const std::string text = serialize(*value);
    const auto again = parse(text);
    if (!again.ok() || serialize(*again) != text) __builtin_trap();
    return 0;
}
