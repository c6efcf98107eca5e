#pragma once

// The layout of the previous message, to convert the next one quickly when only its values
// changed.
//
// The messages of a stream repeat the same bytes around their values: the same keys in the same
// order, the same punctuation and spacing. Only the strings, numbers and literals differ. A
// pattern keeps those bytes and the steps that build the message's objects from its values: the
// lists, and the dicts from their models (dict_shape.hpp) in their sorted member order. A message
// with exactly those bytes between its values is read value by value, each value checked and
// converted by the JSON reader and the key cache as in an ordinary conversion, and its objects
// are built without reading, looking up or sorting a single key. It then has the structure of the
// message the pattern was learned from, so it is JSON exactly when its values are.
//
// Any other byte between the values (another key, a value that is now an array, other spacing)
// ends the attempt, and the message is converted the ordinary way, which also gives the error for
// a message that is not JSON.
//
// A few patterns are kept, since a connection often carries a few kinds of message. A message
// that matches none of them is learned in place of the one matched least recently. Patterns that
// missed are tried again, and messages learned, less and less often while that does not pay off,
// so that a stream whose layout keeps changing (order books of varying depth) pays little for it.
//
// The patterns are process-wide, used with the interpreter lock by the interpreter that owns the
// key cache (json_key_cache.hpp), and forgotten with it at finalization.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace quorvex::python {

enum class PatternOutcome {
    converted,    ///< the message matched: `object` is a new reference
    not_matched,  ///< convert it the ordinary way
    failed,       ///< Python failed (memory): an exception is set
};

struct PatternConversion {
    PatternOutcome outcome = PatternOutcome::not_matched;
    PyObject* object = nullptr;
};

/// The objects of `bytes` when they match the pattern.
PatternConversion convert_by_pattern(std::string_view bytes) noexcept;

/// Learns the pattern of `bytes`, a JSON document just converted the ordinary way, when a new
/// pattern is due (none yet, or the last attempt missed). Never fails: a document that gives no
/// pattern (too large, duplicate keys) leaves none.
void learn_pattern(std::string_view bytes) noexcept;

/// Turns the patterns off and on (for tests and benchmarks that compare with the ordinary way).
void use_patterns(bool on) noexcept;

/// Forgets the misses: the next conversion tries the pattern (or, with none, learns one) at once,
/// and a miss there learns the document that missed (for tests).
void forget_pattern_misses() noexcept;

}  // namespace quorvex::python
