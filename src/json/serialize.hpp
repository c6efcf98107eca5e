#pragma once

// JSON text of a value, the inverse of the parser: parsing the text gives back an equal value.

#include <string>

#include "json/value.hpp"

namespace quorvex::json {

/// Compact JSON text of a value (no whitespace, members in their sorted order, doubles in their
/// shortest round-trip form with a fraction or exponent so they read back as doubles).
std::string serialize(const Value& value);

}  // namespace quorvex::json
