#pragma once

// The quoted form of a text in debug output: double quotes around it, backslash escapes for
// quotes, backslashes and control characters, and \u{hex} for anything not printable or that
// would combine with the character before it.

#include <string>
#include <string_view>

namespace quorvex::datasource {

/// Appends the quoted form of `text` (UTF-8) to `out`. Bytes that are not valid UTF-8 are
/// written as U+FFFD escapes.
void append_debug_quoted(std::string& out, std::string_view text);

/// The quoted form of `text` on its own.
inline std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace quorvex::datasource
