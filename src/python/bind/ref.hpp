#pragma once

// Owning references to Python objects.
//
// A `ref` owns one strong reference. Releasing it needs the interpreter lock: when the releasing
// thread does not hold it (a native worker dropping the last handle of a Python callable, say),
// the decref is queued instead and applied by the next thread that enters the boundary with the
// lock (`apply_deferred_releases`). No reference count is ever touched without the lock.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvex::py {

/// Drops one reference: at once if this thread holds the interpreter lock, else later.
void release_reference(PyObject* object) noexcept;

/// Applies the releases queued by threads without the lock. Requires the lock; cheap when none.
void apply_deferred_releases() noexcept;

class ref {
public:
    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}  // NOLINT: allows `return nullptr;`
    ~ref() { reset(); }

    /// Takes over a new reference (as returned by most C API calls); null stays null.
    static ref steal(PyObject* object) noexcept { return ref(object); }
    /// Adds a reference to a borrowed object. Requires the lock.
    static ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return ref(object);
    }

    ref(ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ref& operator=(ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    /// Copying adds a reference, so it requires the lock.
    ref(const ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    ref& operator=(const ref& other) noexcept {
        if (this != &other) *this = ref::borrow(other.object_);
        return *this;
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    /// Hands the reference to the caller (e.g. as a function's return value).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    /// A new reference for the caller, keeping ours.
    [[nodiscard]] PyObject* new_reference() const noexcept {
        Py_XINCREF(object_);
        return object_;
    }

    void reset() noexcept {
        if (PyObject* object = std::exchange(object_, nullptr)) release_reference(object);
    }

private:
    explicit ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace quorvex::py
