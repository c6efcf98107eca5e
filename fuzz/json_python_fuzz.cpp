// Message bytes into Python objects, both ways a message can go: in one pass straight from the
// bytes (how streams convert) and through a parsed tree. Both must give the same objects, with
// 1, 1.0 and True apart, floats equal to the bit and dicts with the same items in the same order,
// or fail with the same error. The one pass keeps keys, member orders, dict shapes, values and
// the layout of the bytes around the values from one message to the next, so every input is
// converted after the previous input and then once more after itself, when all of that is warm.
// Before each conversion the layout's misses are forgotten, so that it is always tried: on the
// previous input's layout first, then on the input's own.
//
// A message read by a layout is one whose values differ from the layout's message, which random
// inputs seldom are. So an input may also carry values: after a zero byte (which no JSON text
// holds outside a string, where it is invalid), the chunks between zero bytes take the places of
// the first scalar values of the text before it, and the result is converted by that text's layout.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.hpp"
#include "json/reader.hpp"
#include "python/json_pattern.hpp"
#include "python/json_to_python.hpp"

// The interpreter's own allocations live until exit, where they would be reported as leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

bool same(PyObject* a, PyObject* b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a)) {
        return std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(a)) == std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(b));
    }
    if (PyList_CheckExact(a)) {
        if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
            if (!same(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
        }
        return true;
    }
    if (PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t at_a = 0;
        Py_ssize_t at_b = 0;
        PyObject *key_a, *value_a, *key_b, *value_b;
        while (PyDict_Next(a, &at_a, &key_a, &value_a)) {
            if (!PyDict_Next(b, &at_b, &key_b, &value_b)) return false;
            if (!same(key_a, key_b) || !same(value_a, value_b)) return false;
        }
        return true;
    }
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // str, int, bool, None
    if (equal < 0) __builtin_trap();
    return equal == 1;
}

// Where the scalar values of a JSON text are (keys are no values).
class ValueSpans {
public:
    void attach(const quorvex::json::detail::ReadPosition& reader) { reader_ = &reader; }
    std::vector<std::pair<std::size_t, std::size_t>> spans;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool unsigned_integer(std::uint64_t) { return value(); }
    bool signed_integer(std::int64_t) { return value(); }
    bool floating(double) { return value(); }
    bool string(std::string_view, bool) { return value(); }
    bool begin_array() { return true; }
    bool end_array() { return true; }
    bool begin_object() { return true; }
    bool key(std::string_view, bool) { return true; }
    bool end_object() { return true; }

private:
    bool value() {
        spans.emplace_back(reader_->value_start(), reader_->position());
        return true;
    }
    const quorvex::json::detail::ReadPosition* reader_ = nullptr;
};

/// `text` with its first scalar values replaced by the chunks of `values` between zero bytes;
/// empty when `text` is not JSON.
std::string with_values(std::string_view text, std::string_view values) {
    ValueSpans spans;
    quorvex::json::detail::Reader<ValueSpans> reader(text, spans);
    spans.attach(reader);
    if (reader.run().status != quorvex::json::ReadStatus::ok) return {};
    std::string result;
    std::size_t copied = 0;
    for (const auto& [start, end] : spans.spans) {
        if (values.empty()) break;
        const std::size_t cut = std::min(values.find('\0'), values.size());
        result.append(text.substr(copied, start - copied)).append(values.substr(0, cut));
        values.remove_prefix(std::min(cut + 1, values.size()));
        copied = end;
    }
    return result.append(text.substr(copied));
}

/// Converts `input` in one pass, with the layout's misses forgotten, and checks the outcome
/// against the one through a parsed tree.
void check_one_pass(std::string_view input) {
    const auto parsed = quorvex::json::parse(input);
    PyObject* expected = parsed.ok() ? quorvex::python::json_value_to_python(*parsed) : nullptr;
    if (parsed.ok() && expected == nullptr) __builtin_trap();  // only memory can fail here
    quorvex::python::forget_pattern_misses();
    quorvex::python::JsonConversion got = quorvex::python::json_bytes_to_python(input);
    if (PyErr_Occurred()) __builtin_trap();
    if (!parsed.ok()) {
        if (got.object != nullptr || !got.error || !(*got.error == parsed.error())) __builtin_trap();
        return;
    }
    if (got.object == nullptr || got.error || !same(got.object, expected)) __builtin_trap();
    Py_DECREF(got.object);
    Py_DECREF(expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, QUORVEX_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "json_python_fuzz: the interpreter did not start: %s\n", status.err_msg ? status.err_msg : "");
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = input.find('\0');
    if (zero == std::string_view::npos) {
        check_one_pass(input);  // after the previous input's layout
        check_one_pass(input);  // after its own
        return 0;
    }
    const std::string_view text = input.substr(0, zero);
    const std::string other = with_values(text, input.substr(zero + 1));
    if (other.empty()) return 0;
    check_one_pass(text);
    check_one_pass(text);
    check_one_pass(other);  // by the text's layout
    check_one_pass(other);
    return 0;
}
