#include "python/dict_shape.hpp"

#include <cstdint>

namespace quorvex::python {
namespace {

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
constexpr bool kLayoutKnown = true;
#else
constexpr bool kLayoutKnown = false;
#endif

// The interpreter's keys table of a dict whose keys are all str ("combined", no split values):
// a header, the hash index (one byte per slot for small tables), then the entries in insertion
// order.
struct KeysTable {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[1];
};
struct StrEntry {
    PyObject* key;
    PyObject* value;
};
constexpr std::uint8_t kStrKeys = 1;
// Tables of up to 128 slots index with one byte; every dict made here is far smaller.
constexpr std::uint8_t kMaxLog2Size = 7;

KeysTable* keys_table(PyObject* dict) noexcept {
    return reinterpret_cast<KeysTable*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

/// The entries of `dict` when it is a combined table of `count` str keys laid out as above.
StrEntry* entries_of(PyObject* dict, std::size_t count) noexcept {
    const auto* object = reinterpret_cast<PyDictObject*>(dict);
    if (!PyDict_CheckExact(dict) || object->ma_values != nullptr || object->ma_used != static_cast<Py_ssize_t>(count))
        return nullptr;
    KeysTable* table = keys_table(dict);
    if (table == nullptr || table->refcnt != 1 || table->kind != kStrKeys || table->log2_size > kMaxLog2Size ||
        table->log2_index_bytes != table->log2_size || table->nentries != static_cast<Py_ssize_t>(count))
        return nullptr;
    return reinterpret_cast<StrEntry*>(table->indices + (std::size_t{1} << table->log2_index_bytes));
}

/// Whether `entries` hold exactly `keys`, in order, with None values.
bool holds_keys(const StrEntry* entries, PyObject* const* keys, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i)
        if (entries[i].key != keys[i] || entries[i].value != Py_None) return false;
    return true;
}

/// What inserting `value` would do to the dict's tracking by the garbage collector.
bool needs_tracking(PyObject* value) noexcept {
    return PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

}  // namespace

PyObject* new_dict_shape(PyObject* const* keys, std::size_t count) noexcept {
    if (!kLayoutKnown || count == 0) return nullptr;
    PyObject* shape = PyDict_New();
    if (shape == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (!PyUnicode_CheckExact(keys[i]) || PyDict_SetItem(shape, keys[i], Py_None) < 0) {
            Py_DECREF(shape);
            return nullptr;
        }
    }
    // Duplicate keys, or a layout other than the one this shortcut writes into: no model.
    const StrEntry* entries = entries_of(shape, count);
    if (entries == nullptr || !holds_keys(entries, keys, count) || PyObject_GC_IsTracked(shape)) {
        Py_DECREF(shape);
        return nullptr;
    }
    return shape;
}

PyObject* dict_from_shape(PyObject* shape, PyObject* const* keys, PyObject* const* values, std::size_t count) noexcept {
    if (!kLayoutKnown || keys_table(shape)->nentries != static_cast<Py_ssize_t>(count)) return nullptr;
    PyObject* dict = PyDict_Copy(shape);
    if (dict == nullptr) return nullptr;
    StrEntry* entries = keys_table(dict) != keys_table(shape) ? entries_of(dict, count) : nullptr;
    if (entries == nullptr || !holds_keys(entries, keys, count) || PyObject_GC_IsTracked(dict)) {
        Py_DECREF(dict);
        return nullptr;
    }
    bool track = false;
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].value = values[i];  // replaces None, which needs no release
        track = track || needs_tracking(values[i]);
    }
    if (track) PyObject_GC_Track(dict);
    return dict;
}

}  // namespace quorvex::python
