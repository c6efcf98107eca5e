#pragma once

// What Topic and Symbol share for copy and pickle: the docstrings (with text signatures) of their
// protocol methods and the reading of pickled state.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

namespace quorvex::python {

inline constexpr const char* kCopyDoc = "__copy__($self)\n--\n\nUsed by copy.copy";
inline constexpr const char* kDeepcopyDoc = "__deepcopy__($self, _memo)\n--\n\nUsed by copy.deepcopy";
inline constexpr const char* kGetnewargsDoc = "__getnewargs__()\n--\n\nRequired by pickle.load / pickle.loads";
inline constexpr const char* kGetstateDoc = "__getstate__($self)\n--\n\nUsed by pickle.dump / pickle.dumps";
inline constexpr const char* kSetstateDoc = "__setstate__($self, state)\n--\n\nUsed by pickle.load / pickle.loads";

/// `__getstate__`'s result for `text`: the bytes of a minimal pickle of that text.
PyObject* new_pickle_state(const std::string& text) noexcept;

/// The text in a `__setstate__` argument. Raises TypeError when `state` is not bytes, and
/// Exception (the base class itself) when its bytes do not decode to one text.
std::optional<std::string> pickle_state_argument(PyObject* state) noexcept;

/// Parses `__deepcopy__`'s one required argument, which is then ignored.
bool parse_deepcopy_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace quorvex::python
