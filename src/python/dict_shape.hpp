#pragma once

// Dicts of a repeated shape, made by copying a model and filling in the values.
//
// A stream's messages hold objects with the same keys message after message. Inserting each key
// into a new dict hashes, probes and appends for every member; copying a dict that already holds
// those keys (with None values) is one allocation and one block copy, after which each value only
// has to be written into its entry. Writing an entry directly relies on how this interpreter lays
// out a dict with str keys; every model is checked against that layout when it is made, and every
// copy again before it is filled, so a layout that differs only costs the shortcut.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace quorvex::python {

/// A model dict holding `keys` (distinct str objects, in the order the dicts must iterate) with
/// None values; null (no exception set) when the shortcut is not available for them, or with an
/// exception set when Python failed.
PyObject* new_dict_shape(PyObject* const* keys, std::size_t count) noexcept;

/// A new dict with the model's keys, in its order, and `values[i]` for its i-th key, when the
/// model's keys are `keys` (the same objects, in the same order). Takes the values' references on
/// success. Null without an exception when the shortcut does not apply (the values stay the
/// caller's); null with an exception when Python failed (the values stay the caller's too).
PyObject* dict_from_shape(PyObject* shape, PyObject* const* keys, PyObject* const* values, std::size_t count) noexcept;

}  // namespace quorvex::python
