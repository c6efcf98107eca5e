#pragma once

// The pickled state of Topic and Symbol: a complete, minimal pickle stream (protocol 3) that
// holds one text. Users' pickle files embed these bytes, so the layout written is fixed:
//   0x80 0x03 'X' <u32 little-endian length> <UTF-8 bytes> '.'
// The reader accepts any pickle stream of protocols 0 to 5 whose single top value is a text
// (or a byte string holding valid UTF-8) and refuses everything else with a description.
// As in CPython, STOP takes the top of the stack and ignores whatever lies below it; unlike
// CPython, bytes after STOP are refused.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quorvex::datasource {

/// Why a state could not be decoded. `offset` is the byte position of the opcode being
/// evaluated; for a stream that ends before STOP it is the length of the input, for bytes
/// after STOP the position of the first of them; -1 when no position applies.
struct PickleError {
    enum class Kind {
        truncated,            ///< the stream ends inside an opcode or before STOP
        unknown_opcode,       ///< a byte that is no pickle opcode
        unsupported_opcode,   ///< persistent ids, the extension registry, out-of-band buffers
        unresolved_global,    ///< a global reference (no globals are known to this reader)
        stack_underflow,      ///< an opcode found fewer stack items than it needs
        missing_mark,         ///< an opcode that needs a MARK found none
        missing_memo,         ///< GET of a memo index that was never PUT
        wrong_type,           ///< a stack item of the wrong type: APPEND to a non-list, an unhashable
                              ///< dict key, REDUCE/BUILD/NEWOBJ/OBJ without a class or callable, ...
        invalid_value,        ///< malformed operand (bad integer/float literal, bad quoting, negative
                              ///< length, odd number of dict items, ...)
        invalid_utf8,         ///< text bytes that are not valid UTF-8
        not_text,             ///< the value at STOP is not a text
        trailing_bytes,       ///< bytes after STOP
    };
    Kind kind;
    std::ptrdiff_t offset = -1;
    std::string detail;  ///< e.g. the opcode's name or the global's name (printable ASCII); may be empty

    /// "<kind description>[: detail][ at byte N]"
    std::string to_string() const;
};

/// The state bytes for `text` (never fails).
std::string encode_pickle_state(std::string_view text);

/// The text held by a pickle stream, or why it holds none.
Result<std::string, PickleError> decode_pickle_state(std::string_view bytes);

}  // namespace quorvex::datasource
