/*
 * Builds the heap types and module entries for the binding. create_type makes a type from its spec
 * and turns an empty `__doc__` string into None. cached_type keeps the type in a caller-owned slot
 * and can install a vectorcall constructor once the type exists. add_to_module records each
 * exported name in the module's `__all__` before setting the attribute, so a star import finds it.
 */
#include "python/bind/object.hpp"

#include "python/bind/ref.hpp"

namespace quorvex::py {

PyTypeObject* create_type(PyType_Spec& type_spec) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (type == nullptr) return nullptr;
    PyObject* doc = PyDict_GetItemString(type->tp_dict, "__doc__");  // borrowed
    // Only an empty string is replaced; a real docstring, or a `__doc__` that is already None or
    // missing, is left as it is.
    if (doc != nullptr && PyUnicode_Check(doc) && PyUnicode_GET_LENGTH(doc) == 0) {
        if (PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) {
            Py_DECREF(type);
            return nullptr;
        }
        // The dictionary was written directly, so the type's attribute cache must be invalidated
        // or lookups could still return the old empty string.
        PyType_Modified(type);
    }
    return type;
}

PyTypeObject* cached_type(PyTypeObject*& slot, PyType_Spec& type_spec, vectorcallfunc constructor) noexcept {
    // A failed creation leaves the slot null, so the next call tries again instead of caching the
    // failure.
    if (slot == nullptr) {
        slot = create_type(type_spec);
        // Heap types cannot declare tp_vectorcall in their spec before Python 3.14.
        if (slot != nullptr && constructor != nullptr) slot->tp_vectorcall = constructor;
    }
    return slot;
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) noexcept {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) return false;
    PyObject* all = nullptr;
    // Gives a new reference, or leaves `all` null with 0 when `__all__` is absent; only a negative
    // result means an error.
    if (PyDict_GetItemStringRef(dict, "__all__", &all) < 0) return false;
    ref all_ref = ref::steal(all);
    if (!all_ref) {
        all_ref = ref::steal(PyList_New(0));
        if (!all_ref || PyDict_SetItemString(dict, "__all__", all_ref.get()) < 0) return false;
    }
    if (!PyList_Check(all_ref.get())) {
        PyErr_SetString(PyExc_TypeError, "module's __all__ is not a list");
        return false;
    }
    const ref name_ref = ref::steal(PyUnicode_FromString(name));
    if (!name_ref || PyList_Append(all_ref.get(), name_ref.get()) < 0) return false;
    // PyModule_AddObjectRef does not steal `value`, so the caller keeps its own reference whatever
    // the result.
    return PyModule_AddObjectRef(module, name, value) == 0;
}

}  // namespace quorvex::py
