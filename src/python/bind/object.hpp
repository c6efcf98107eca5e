#pragma once

// Python objects that own one native value, and their heap types.
//
// `Object<T>` is the instance layout: the object header, the borrow flag and the value. Types are
// made from a PyType_Spec without Py_TPFLAGS_BASETYPE (no subclassing), without an instance dict
// or weak references. The PyType_Spec name decides `__module__`: "quorvex.Topic" gives "quorvex";
// classes that belong to no module are named "builtins.Client".

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

#include "python/bind/borrow.hpp"
#include "python/bind/panic.hpp"

namespace quorvex::py {

template <class T>
struct Object {
    PyObject_HEAD
    BorrowFlag borrow;
    T value;

    static Object* cast(PyObject* self) noexcept { return reinterpret_cast<Object*>(self); }

    /// Allocates an instance of `type` holding `value`; null with an exception set on failure.
    template <class Value>
    static PyObject* create(PyTypeObject* type, Value&& value) noexcept {
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        Object* object = cast(self);
        new (&object->borrow) BorrowFlag();
        new (&object->value) T(std::forward<Value>(value));
        return self;
    }

    /// Runs `read(const T&)` under a shared borrow of `self`, inside the boundary guard.
    template <class R, class Read>
    static R read(PyObject* self, R error_value, Read&& read) noexcept {
        return guard<R>(error_value, [&]() -> R {
            Object* object = cast(self);
            const SharedBorrow borrow(object->borrow);
            if (!borrow.ok()) return error_value;
            return read(std::as_const(object->value));
        });
    }

    /// Runs `write(T&)` under an exclusive borrow of `self`, inside the boundary guard.
    template <class R, class Write>
    static R write(PyObject* self, R error_value, Write&& write) noexcept {
        return guard<R>(error_value, [&]() -> R {
            Object* object = cast(self);
            const ExclusiveBorrow borrow(object->borrow);
            if (!borrow.ok()) return error_value;
            return write(object->value);
        });
    }

    /// tp_dealloc: the value goes, then the memory, then the instance's reference to its heap type.
    static void dealloc(PyObject* self) noexcept {
        PyTypeObject* type = Py_TYPE(self);
        Object* object = cast(self);
        object->value.~T();
        object->borrow.~BorrowFlag();
        type->tp_free(self);
        Py_DECREF(type);
    }
};

/// Creates a heap type from `type_spec`; null with an exception set on failure. A docstring that is
/// only a text signature leaves `__doc__` None.
PyTypeObject* create_type(PyType_Spec& type_spec) noexcept;

/// The type kept in `slot`, created from `type_spec` on first use (and tried again after a failure);
/// `constructor`, when given, makes calling the class a vectorcall. Types live for the process.
PyTypeObject* cached_type(PyTypeObject*& slot, PyType_Spec& type_spec, vectorcallfunc constructor = nullptr) noexcept;

/// Appends `name` to the module's `__all__` (created on first use) and sets the attribute.
/// Takes a new reference to `value` only on success; false with an exception set on failure.
bool add_to_module(PyObject* module, const char* name, PyObject* value) noexcept;

}  // namespace quorvex::py
