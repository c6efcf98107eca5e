/*
 * Wraps native std::function callbacks as Python callables and calls the asyncio methods
 * add_reader, call_later, Handle.cancel and get_running_loop. Each callable is a PyCFunction whose
 * self is a named capsule owning a heap LoopCallback: calling it runs on_call, and freeing the
 * capsule runs on_free and deletes the LoopCallback. Method names and get_running_loop are looked
 * up once and kept in function-local statics for the process.
 */
#include "python/loop_watch.hpp"

#include <memory>
#include <utility>

#include "python/bind/panic.hpp"

namespace quorvex::python {
namespace {

struct LoopCallback {
    std::function<void()> on_call;
    std::function<void()> on_free;
};

// PyCapsule_GetPointer checks this name, so only capsules made by new_loop_callback are read as a
// LoopCallback.
constexpr const char* kCapsuleName = "quorvex.loop_callback";

PyObject* callback_entry(PyObject* capsule, PyObject*) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* callback = static_cast<LoopCallback*>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (callback != nullptr && callback->on_call) callback->on_call();
        // An exception that on_call left set becomes the call's failure; otherwise the callable
        // returns None.
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    });
}

void free_callback(PyObject* capsule) noexcept {
    auto* callback = static_cast<LoopCallback*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (callback == nullptr) {
        PyErr_Clear();
        return;
    }
    // Runs inside whatever freed the callable (a loop closing, say): keep its exception.
    PyObject* pending = PyErr_GetRaisedException();
    if (callback->on_free) {
        const bool ran = py::guard<bool>(false, [&] {
            callback->on_free();
            return true;
        });
        if (!ran) PyErr_WriteUnraisable(nullptr);
    }
    // Deleted whether or not on_free threw.
    delete callback;
    PyErr_SetRaisedException(pending);
}

// METH_NOARGS: the loop calls it with no arguments and CPython passes the capsule as self.
PyMethodDef kCallbackDef = {"_quorvex_loop_callback", callback_entry, METH_NOARGS, nullptr};

PyObject* method_name(const char* name) noexcept { return PyUnicode_InternFromString(name); }

}  // namespace

py::ref new_loop_callback(std::function<void()> on_call, std::function<void()> on_free) noexcept {
    LoopCallback* callback = nullptr;
    try {
        callback = new LoopCallback{std::move(on_call), std::move(on_free)};
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Until the capsule exists it does not own callback, so a failed creation deletes it here.
    const py::ref capsule = py::ref::steal(PyCapsule_New(callback, kCapsuleName, free_callback));
    if (!capsule) {
        delete callback;
        return nullptr;
    }
    // The function holds its own reference to the capsule; if it fails, dropping the local
    // reference frees the capsule, which runs on_free and deletes the callback.
    return py::ref::steal(PyCFunction_New(&kCallbackDef, capsule.get()));
}

int add_reader(PyObject* loop, int descriptor, PyObject* callback) noexcept {
    static PyObject* name = method_name("add_reader");
    const py::ref fd = py::ref::steal(PyLong_FromLong(descriptor));
    if (name == nullptr || !fd) return -1;
    const py::ref added = py::ref::steal(PyObject_CallMethodObjArgs(loop, name, fd.get(), callback, nullptr));
    if (added) return 1;
    // Both mean the loop cannot watch descriptors, so they are cleared and reported as 0 rather
    // than as an error.
    if (PyErr_ExceptionMatches(PyExc_NotImplementedError) || PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

py::ref call_later(PyObject* loop, double seconds, PyObject* callback) noexcept {
    static PyObject* name = method_name("call_later");
    const py::ref delay = py::ref::steal(PyFloat_FromDouble(seconds));
    if (name == nullptr || !delay) return nullptr;
    return py::ref::steal(PyObject_CallMethodObjArgs(loop, name, delay.get(), callback, nullptr));
}

void cancel_timer(const py::ref& handle) noexcept {
    static PyObject* name = method_name("cancel");
    if (!handle) return;
    const py::ref done = py::ref::steal(name != nullptr ? PyObject_CallMethodNoArgs(handle.get(), name) : nullptr);
    // A failed cancel is reported as unraisable, with the handle as context, and never propagates.
    if (!done) PyErr_WriteUnraisable(handle.get());
}

py::ref running_loop() noexcept {
    // Imported once; if that fails the static stays null, the first call keeps the import's
    // exception and later calls raise RuntimeError.
    static PyObject* get_running_loop = [] {
        const py::ref asyncio = py::ref::steal(PyImport_ImportModule("asyncio"));
        return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
    }();
    if (get_running_loop == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "asyncio.get_running_loop is unavailable");
        return nullptr;
    }
    return py::ref::steal(PyObject_CallNoArgs(get_running_loop));
}

}  // namespace quorvex::python
