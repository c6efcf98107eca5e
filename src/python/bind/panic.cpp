/*
 * Makes the panic exception type once and raises it with a native message. When neither the type
 * nor the message text can be made, no Python error can be reported, so the process writes a line
 * to stderr and aborts.
 */
#include "python/bind/panic.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvex::py {

PyObject* panic_exception_type() noexcept {
    // Created under the interpreter lock on first use; the type is never freed.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "quorvex_runtime.PanicException",
        "An unrecoverable internal error of quorvex's native code.\n\n"
        "Derives from BaseException, not Exception: it reports a violated invariant, which "
        "ordinary error handling should not swallow.",
        PyExc_BaseException, nullptr);
    // A function-local static is set up only once, so a null result here is returned on every
    // later call too.
    return type;
}

void raise_panic(std::string_view message) noexcept {
    // A null type leads straight to the abort below, without decoding the message.
    PyObject* type = panic_exception_type();
    PyObject* text = type != nullptr
        ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace")
        : nullptr;
    if (text == nullptr) {
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        std::abort();
    }
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace quorvex::py
