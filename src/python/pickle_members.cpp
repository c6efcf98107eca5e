/*
 * Converts between a text value and the bytes that __getstate__ returns and __setstate__ accepts,
 * through the datasource pickle-state encoder and decoder, and checks __deepcopy__'s arguments.
 * Allocation failures become MemoryError; a decode failure becomes an Exception carrying the
 * decoder's message.
 */
#include "python/pickle_members.hpp"

#include <array>

#include "datasource/pickle_state.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"

namespace quorvex::python {

PyObject* new_pickle_state(const std::string& text) noexcept {
    try {
        const std::string state = datasource::encode_pickle_state(text);
        return PyBytes_FromStringAndSize(state.data(), static_cast<Py_ssize_t>(state.size()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

std::optional<std::string> pickle_state_argument(PyObject* state) noexcept {
    if (!PyBytes_Check(state)) {
        PyErr_Format(PyExc_TypeError, "argument 'state': '%s' object cannot be converted to 'bytes'",
                     Py_TYPE(state)->tp_name);
        return std::nullopt;
    }
    try {
        // A view into the bytes object, valid while state lives; nothing is copied before
        // decoding.
        const std::string_view bytes(PyBytes_AS_STRING(state), static_cast<std::size_t>(PyBytes_GET_SIZE(state)));
        auto text = datasource::decode_pickle_state(bytes);
        if (!text.ok()) {
            // The message text is kept exactly as it is, prefix included, since callers may match
            // it.
            py::raise_error(PyExc_Exception,
                            "called `Result::unwrap()` on an `Err` value: " + text.error().to_string());
            return std::nullopt;
        }
        return std::move(text).value();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return std::nullopt;
    }
}

bool parse_deepcopy_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr std::array<const char*, 1> names{"_memo"};
    // The memo parsed into is thrown away; only the check of the argument's count and name counts.
    const py::Parameters params{function, names, 1};
    std::array<PyObject*, 1> memo{};
    return py::parse_fastcall(params, args, nargs, kwnames, memo);
}

}  // namespace quorvex::python
