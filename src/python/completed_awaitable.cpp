#include "python/completed_awaitable.hpp"

#include "python/bind/object.hpp"
#include "python/bind/ref.hpp"

namespace quorvex::python {
namespace {

struct CompletedValue {
    py::ref value;
};

using CompletedObject = py::Object<CompletedValue>;

/// `__await__` returns the object itself: it is its own (finished) iterator.
PyObject* completed_await(PyObject* self) noexcept { return Py_NewRef(self); }

/// What `await` uses: the iteration returns at once with the value. Awaiting again gives the same
/// value, as with a finished future.
PySendResult completed_send(PyObject* self, PyObject*, PyObject** result) noexcept {
    *result = CompletedObject::cast(self)->value.value.new_reference();
    return PYGEN_RETURN;
}

/// For iteration by hand (`__next__`): StopIteration carrying the value.
PyObject* completed_next(PyObject* self) noexcept {
    PyObject* value = CompletedObject::cast(self)->value.value.get();
    // Wrapped in an exception object, so that a tuple value is not taken for the arguments.
    const py::ref stop = py::ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

// The questions a caller may ask a future, answered for one that is finished.
PyObject* completed_true(PyObject*, PyObject*) noexcept { Py_RETURN_TRUE; }
PyObject* completed_false(PyObject*, PyObject*) noexcept { Py_RETURN_FALSE; }
PyObject* completed_none(PyObject*, PyObject*) noexcept { Py_RETURN_NONE; }
PyObject* completed_result(PyObject* self, PyObject*) noexcept {
    return CompletedObject::cast(self)->value.value.new_reference();
}

PyMethodDef kCompletedMethods[] = {
    {"done", completed_true, METH_NOARGS, "done($self)\n--\n\nAlways True: the result is there."},
    {"cancelled", completed_false, METH_NOARGS, "cancelled($self)\n--\n\nAlways False."},
    {"cancel", completed_false, METH_NOARGS, "cancel($self)\n--\n\nFalse: a finished result cannot be cancelled."},
    {"result", completed_result, METH_NOARGS, "result($self)\n--\n\nThe value."},
    {"exception", completed_none, METH_NOARGS, "exception($self)\n--\n\nAlways None."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCompletedSlots[] = {
    {Py_tp_methods, kCompletedMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(CompletedObject::dealloc)},
    {Py_am_await, reinterpret_cast<void*>(completed_await)},
    {Py_am_send, reinterpret_cast<void*>(completed_send)},
    {Py_tp_iter, reinterpret_cast<void*>(completed_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(completed_next)},
    {0, nullptr},
};

PyType_Spec kCompletedSpec = {"builtins.CompletedAwaitable", sizeof(CompletedObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              kCompletedSlots};

PyTypeObject* completed_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kCompletedSpec);
}

}  // namespace

PyObject* new_completed_awaitable(PyObject* value) noexcept {
    py::ref owned = py::ref::steal(value);
    if (!owned) return nullptr;
    PyTypeObject* type = completed_type();
    if (type == nullptr) return nullptr;
    return CompletedObject::create(type, CompletedValue{std::move(owned)});
}

}  // namespace quorvex::python
