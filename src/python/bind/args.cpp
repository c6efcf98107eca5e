/*
 * Parses Python call arguments into one slot per declared parameter and converts single arguments
 * into native values. Both parse functions clear every slot, copy the positional arguments in
 * order, place each keyword by a linear name search, and then check that the first `required`
 * slots are filled. Every failure sets TypeError and returns false. The conversion helpers return
 * nullopt with an exception set when the type is wrong or the value is out of range.
 */
#include "python/bind/args.hpp"

#include <cstring>
#include <string>

namespace quorvex::py {
namespace {

/// Index of the parameter called `name` (a str), or -1.
Py_ssize_t find_parameter(const Parameters& params, PyObject* name) {
    Py_ssize_t length = 0;
    // A name that cannot be encoded clears its error and counts as not found, so the caller
    // reports an unexpected keyword argument.
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < params.names.size(); ++i) {
        // Lengths are compared first, so a keyword "ab" does not match a parameter "abc" just
        // because its bytes are a prefix.
        if (std::strlen(params.names[i]) == static_cast<std::size_t>(length) &&
            std::memcmp(params.names[i], text, static_cast<std::size_t>(length)) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

bool too_many_positional(const Parameters& params, Py_ssize_t given) {
    const std::size_t total = params.names.size();
    // When every parameter is required the message gives one count, e.g. "takes 2 positional
    // arguments but 3 were given"; otherwise it gives a range such as "from 1 to 3".
    if (params.required == total) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given", params.function,
                     total, total == 1 ? "" : "s", given);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd were given",
                     params.function, params.required, total, given);
    }
    // This always returns false, so the parse functions can return its result directly.
    return false;
}

bool assign_keyword(const Parameters& params, PyObject* name, PyObject* value, std::span<PyObject*> out) {
    const Py_ssize_t index = find_parameter(params, name);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", params.function, name);
        return false;
    }
    PyObject*& slot = out[static_cast<std::size_t>(index)];
    // A filled slot means the argument was already given by position or by an earlier keyword,
    // e.g. f(1, a=2) where a is parameter 0.
    if (slot != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                     params.names[static_cast<std::size_t>(index)]);
        return false;
    }
    slot = value;
    return true;
}

bool check_required(const Parameters& params, std::span<PyObject*> out) {
    // Only the leading `required` slots are checked; optional slots may stay null.
    for (std::size_t i = 0; i < params.required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", params.function,
                         params.names[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_fastcall(const Parameters& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) noexcept {
    // Clearing first is what lets assign_keyword detect duplicates and check_required detect gaps.
    // `out` needs a slot for each name, because both keyword and positional indexes reach up to
    // names.size() - 1.
    for (PyObject*& slot : out) slot = nullptr;
    // The positional count is checked before copying, so `out` is never written past the parameter
    // count.
    if (static_cast<std::size_t>(nargs) > params.names.size()) return too_many_positional(params, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            // In the fastcall convention keyword values follow the positional ones in `args`, so
            // the k-th keyword's value sits at args[nargs + k].
            if (!assign_keyword(params, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_required(params, out);
}

bool parse_tuple_dict(const Parameters& params, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) noexcept {
    for (PyObject*& slot : out) slot = nullptr;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(nargs) > params.names.size()) return too_many_positional(params, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next yields borrowed references. A non-str key fails the lookup and is reported
        // as an unexpected keyword.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!assign_keyword(params, key, value, out)) return false;
        }
    }
    return check_required(params, out);
}

void raise_argument_error(const char* name, std::string_view message) noexcept {
    PyErr_Format(PyExc_TypeError, "argument '%s': %.*s", name, static_cast<int>(message.size()), message.data());
}

namespace {

void raise_type_mismatch(const char* name, PyObject* object, const char* expected) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
                 Py_TYPE(object)->tp_name, expected);
}

}  // namespace

std::optional<std::string_view> str_argument(PyObject* object, const char* name) noexcept {
    if (!PyUnicode_Check(object)) {
        raise_type_mismatch(name, object, "str");
        return std::nullopt;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &length);
    if (text == nullptr) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(length));
}

std::optional<bool> bool_argument(PyObject* object, const char* name) noexcept {
    // Only the True and False singletons pass this check; ints such as 1 fall through to the numpy
    // test and then to TypeError.
    if (PyBool_Check(object)) return object == Py_True;
    // numpy's boolean scalar: "numpy.bool" since numpy 2, "numpy.bool_" before.
    const char* type_name = Py_TYPE(object)->tp_name;
    if (std::strcmp(type_name, "numpy.bool") == 0 || std::strcmp(type_name, "numpy.bool_") == 0) {
        const int truth = PyObject_IsTrue(object);
        // PyObject_IsTrue returns -1 with an exception already set.
        if (truth < 0) return std::nullopt;
        return truth == 1;
    }
    raise_type_mismatch(name, object, "bool");
    return std::nullopt;
}

std::optional<std::int64_t> i64_argument(PyObject* object, const char* name) noexcept {
    if (!PyLong_Check(object)) {
        raise_type_mismatch(name, object, "int");
        return std::nullopt;
    }
    const long long value = PyLong_AsLongLong(object);
    // -1 is also a valid result, so only PyErr_Occurred tells an overflow apart from a real -1.
    if (value == -1 && PyErr_Occurred()) return std::nullopt;  // OverflowError
    return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> u64_argument(PyObject* object, const char* name) noexcept {
    if (!PyLong_Check(object)) {
        raise_type_mismatch(name, object, "int");
        return std::nullopt;
    }
    // Negative ints also fail here with OverflowError, so -1 is rejected and does not wrap around.
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;  // OverflowError
    return static_cast<std::uint64_t>(value);
}

PyObject* new_str(std::string_view text) noexcept {
    // A null error handler means strict decoding: invalid UTF-8 returns null with
    // UnicodeDecodeError set.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

}  // namespace quorvex::py
