#include "python/completed_awaitable.hpp"

#include <array>
#include <cstddef>
#include <new>

#include "python/bind/object.hpp"
#include "python/bind/ref.hpp"

namespace quorvex::python {
namespace {

struct CompletedValue {
    py::ref value;
    /// Whether the first iteration yields (a bare `yield`: the task gives the loop one turn)
    /// before the value comes back.
    bool turn_pending = false;
};

using CompletedObject = py::Object<CompletedValue>;

/// `__await__` returns the object itself: it is its own (finished) iterator.
PyObject* completed_await(PyObject* self) noexcept { return Py_NewRef(self); }

/// Takes the pending turn, if any: true when the iteration yields None now.
bool take_turn(PyObject* self) noexcept {
    bool& pending = CompletedObject::cast(self)->value.turn_pending;
    if (!pending) return false;
    pending = false;
    return true;
}

/// What `await` uses: the iteration returns at once with the value (after the one turn, if any).
/// Awaiting again gives the same value, as with a finished future.
PySendResult completed_send(PyObject* self, PyObject*, PyObject** result) noexcept {
    if (take_turn(self)) {
        *result = Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    *result = CompletedObject::cast(self)->value.value.new_reference();
    return PYGEN_RETURN;
}

// `await` in a coroutine iterates the awaitable with __next__, whose value travels in a
// StopIteration. One StopIteration object is kept and raised again for each value while nobody else
// holds it: a message then costs no exception object and no argument tuple. It carries the value
// only until the awaitable goes (see completed_dealloc), as long as the awaitable itself would.
struct SpareStop {
    PyObject* stop = nullptr;  ///< a StopIteration with a 1-tuple of arguments; owned
    PyInterpreterState* interpreter = nullptr;
};
SpareStop spare_stop;

bool reusable(PyObject* stop) noexcept {
    const auto* exception = reinterpret_cast<PyStopIterationObject*>(stop);
    return Py_REFCNT(stop) == 1 && exception->args != nullptr && PyTuple_CheckExact(exception->args) &&
           PyTuple_GET_SIZE(exception->args) == 1 && Py_REFCNT(exception->args) == 1 && exception->dict == nullptr &&
           exception->notes == nullptr && exception->traceback == nullptr && exception->context == nullptr &&
           exception->cause == nullptr && exception->suppress_context == 0;
}

/// The StopIteration to raise for `value` (a new reference), as StopIteration(value) would make it.
PyObject* stop_iteration_for(PyObject* value) noexcept {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (spare_stop.stop != nullptr && spare_stop.interpreter == interpreter && reusable(spare_stop.stop)) {
        auto* exception = reinterpret_cast<PyStopIterationObject*>(spare_stop.stop);
        PyObject* old_argument = PyTuple_GET_ITEM(exception->args, 0);
        PyObject* old_value = exception->value;
        PyTuple_SET_ITEM(exception->args, 0, Py_NewRef(value));
        exception->value = Py_NewRef(value);
        PyObject* stop = Py_NewRef(spare_stop.stop);
        // Releasing the old value may run finalizers, which find the object taken now.
        Py_DECREF(old_argument);
        Py_XDECREF(old_value);
        return stop;
    }
    // Wrapped in an exception object, so that a tuple value is not taken for the arguments.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop == nullptr) return nullptr;
    // A spare of another interpreter is left alone (not released: it is not this one's).
    if (spare_stop.interpreter == nullptr || spare_stop.interpreter == interpreter) {
        static const bool forgotten_at_exit = Py_AtExit([] { spare_stop = SpareStop{}; }) == 0;
        if (forgotten_at_exit) {
            Py_XSETREF(spare_stop.stop, Py_NewRef(stop));
            spare_stop.interpreter = interpreter;
        }
    }
    return stop;
}

/// Iteration (`__next__`, what `await` uses): finished at once, with the value.
PyObject* completed_next(PyObject* self) noexcept {
    if (take_turn(self)) return Py_NewRef(Py_None);
    PyObject* value = CompletedObject::cast(self)->value.value.get();
    if (value == Py_None) return nullptr;  // the end of iteration without an exception is StopIteration(None)
    PyObject* stop = stop_iteration_for(value);
    if (stop != nullptr) PyErr_SetRaisedException(stop);
    return nullptr;
}

/// The memory of awaitables that went, kept for the next ones of the same interpreter: one per
/// message is made and freed, and reusing a block skips the allocator and the zeroing.
struct FreeBlocks {
    std::array<void*, 16> blocks{};
    std::size_t count = 0;
    PyInterpreterState* interpreter = nullptr;
};
FreeBlocks free_blocks;

/// An awaitable of `type` holding `value`, in a kept block when there is one.
PyObject* make_completed(PyTypeObject* type, CompletedValue value) noexcept {
    if (free_blocks.count == 0 || free_blocks.interpreter != PyInterpreterState_Get()) {
        return CompletedObject::create(type, std::move(value));
    }
    auto* self = static_cast<PyObject*>(free_blocks.blocks[--free_blocks.count]);
    PyObject_Init(self, type);  // the type, the reference count and the type's reference, as tp_alloc sets them
    CompletedObject* object = CompletedObject::cast(self);
    new (&object->borrow) py::BorrowFlag();
    new (&object->value) CompletedValue(std::move(value));
    return self;
}

/// Frees the awaitable's memory, or keeps it for the next one.
void free_completed(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    CompletedObject* object = CompletedObject::cast(self);
    object->value.~CompletedValue();
    object->borrow.~BorrowFlag();
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (free_blocks.interpreter == nullptr) {
        // Blocks kept past the interpreter's end are forgotten, not freed.
        static const bool forgotten_at_exit = Py_AtExit([] { free_blocks = FreeBlocks{}; }) == 0;
        if (forgotten_at_exit) free_blocks.interpreter = interpreter;
    }
    if (free_blocks.interpreter == interpreter && free_blocks.count < free_blocks.blocks.size()) {
        free_blocks.blocks[free_blocks.count++] = self;
    } else {
        type->tp_free(self);
    }
    Py_DECREF(type);
}

/// Lets the spare StopIteration drop the value it last carried for this awaitable.
void completed_dealloc(PyObject* self) noexcept {
    PyObject* value = CompletedObject::cast(self)->value.value.get();
    if (spare_stop.stop != nullptr && value != nullptr && reusable(spare_stop.stop)) {
        auto* exception = reinterpret_cast<PyStopIterationObject*>(spare_stop.stop);
        if (exception->value == value && PyTuple_GET_ITEM(exception->args, 0) == value) {
            PyTuple_SET_ITEM(exception->args, 0, Py_NewRef(Py_None));
            exception->value = Py_NewRef(Py_None);
            Py_DECREF(value);
            Py_DECREF(value);
        }
    }
    free_completed(self);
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
    {Py_tp_dealloc, reinterpret_cast<void*>(completed_dealloc)},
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

namespace {

PyObject* new_awaitable(PyObject* value, bool turn_first) noexcept {
    py::ref owned = py::ref::steal(value);
    if (!owned) return nullptr;
    PyTypeObject* type = completed_type();
    if (type == nullptr) return nullptr;
    return make_completed(type, CompletedValue{std::move(owned), turn_first});
}

}  // namespace

PyObject* new_completed_awaitable(PyObject* value) noexcept { return new_awaitable(value, false); }

PyObject* new_awaitable_after_a_turn(PyObject* value) noexcept { return new_awaitable(value, true); }

}  // namespace quorvex::python
