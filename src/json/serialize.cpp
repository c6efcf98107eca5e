/*
 * Turns a decoded JSON value into compact text by recursive descent. serialize starts an empty
 * string, and append_value visits the variant: it writes literals directly, hands strings to
 * append_string and numbers to append_number or append_double, and recurses into arrays and
 * objects with commas between elements. Every helper appends to the one output string, so nested
 * values are written in place without temporary strings.
 */
#include "json/serialize.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <variant>

namespace quorvex::json {
namespace {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    std::array<char, 8> escape{};
                    std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
                    out += escape.data();
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

template <class Number>
void append_number(std::string& out, Number number) {
    std::array<char, 32> digits{};
    // to_chars writes the shortest text that reads back to the same value. 32 chars hold any
    // 64-bit integer or double, so result.ptr marks the end of the digits.
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.append(digits.data(), result.ptr);
}

void append_double(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";  // JSON has no infinities or NaN; the parser never produces them
        return;
    }
    // Remembering where this number starts lets the check below look at its text alone. So 3.0
    // prints as 3 and gains .0, and -0.0 becomes -0.0. 1e+20 already has an exponent and is left
    // as it is.
    const std::size_t start = out.size();
    append_number(out, number);
    // A double must read back as a double, not as an integer.
    if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

void append_value(std::string& out, const Value& value) {
    std::visit(
        [&out](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, Null>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += held ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                append_double(out, held);
            } else if constexpr (std::is_same_v<T, std::string>) {
                append_string(out, held);
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (i > 0) out += ',';
                    append_value(out, held[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Object>) {
                out += '{';
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (i > 0) out += ',';
                    append_string(out, held[i].key);
                    out += ':';
                    append_value(out, held[i].value);
                }
                out += '}';
            } else {
                // Only the two integer alternatives, uint64_t and int64_t, reach this branch.
                append_number(out, held);
            }
        },
        value.data);
}

}  // namespace

std::string serialize(const Value& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace quorvex::json
