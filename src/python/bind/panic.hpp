#pragma once

// No C++ exception ever crosses into the interpreter. Every function the interpreter calls runs
// its body through `guard`, which turns a panic (or any stray exception) into the panic
// exception: a BaseException subclass, so that `except Exception` does not swallow a violated
// invariant. Out of memory becomes MemoryError.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string_view>

#include "python/bind/ref.hpp"
#include "support/panic.hpp"

namespace quorvex::py {

/// The panic exception type (created on first use; lives for the process).
PyObject* panic_exception_type() noexcept;

/// Sets the panic exception with `message`. If even that fails the process aborts with
/// "uncaught panic at ffi boundary": nothing else can be trusted at that point.
void raise_panic(std::string_view message) noexcept;

/// Runs `body` (which returns `R`) for a call coming from the interpreter: applies deferred
/// releases first, then converts any C++ exception into a Python exception and `error_value`.
template <class R, class Body>
R guard(R error_value, Body&& body) noexcept {
    apply_deferred_releases();
    try {
        return body();
    } catch (const Panic& p) {
        raise_panic(p.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown error");
    }
    return error_value;
}

}  // namespace quorvex::py
