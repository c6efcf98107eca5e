#pragma once

// Strict JSON (RFC 8259) into a `Value` tree: valid UTF-8 throughout, no byte-order mark, no
// trailing commas, no comments, no NaN or infinities, no lone surrogates in \u escapes, nesting
// limited to `kMaxDepth` arrays and objects.

#include <optional>
#include <string_view>

#include "json/parse_error.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace quorvex::json {

Result<Value, ParseError> parse(std::string_view bytes);

/// Whether `parse` would accept the bytes, without building anything: nullopt, or its error.
std::optional<ParseError> validate(std::string_view bytes);

}  // namespace quorvex::json
