// _quorvex_testing: drives boundary code that the shipped module offers no direct way to reach.
// It installs the log bridge in its own copy of the boundary and writes native log records from a
// thread that does not hold the interpreter lock, it awaits a Python awaitable from native work
// on a runtime thread, as the network code does, and it converts JSON both ways a message can go
// (one pass, and through a parsed tree) so that tests can hold the two to the same objects. It
// opens WebSocket streams with a short silence limit, so that tests can watch the limit run out.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <boost/asio/post.hpp>

#include <array>
#include <thread>

#include "json/parse.hpp"
#include "python/asyncio_bridge.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/panic.hpp"
#include "python/json_pattern.hpp"
#include "python/json_to_python.hpp"
#include "python/log_bridge.hpp"
#include "python/ws_stream.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace {

using quorvex::runtime::log::Level;

PyObject* install(PyObject*, PyObject*) noexcept {
    return quorvex::py::guard<PyObject*>(nullptr, [] {
        quorvex::python::install_log_bridge();
        Py_RETURN_NONE;
    });
}

/// emit(target, level, message, file=None, line=0, count=1): level 1 error .. 5 trace. More than
/// one record are written while the caller keeps the interpreter lock, so none is delivered
/// meanwhile.
PyObject* emit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return quorvex::py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 6> names{"target", "level", "message", "file", "line", "count"};
        std::array<PyObject*, 6> values{};
        if (!quorvex::py::parse_fastcall({"emit", names, 3}, args, nargs, kwnames, values)) return nullptr;
        const auto target = quorvex::py::str_argument(values[0], "target");
        if (!target) return nullptr;
        const auto level = quorvex::py::u64_argument(values[1], "level");
        if (!level) return nullptr;
        if (*level < 1 || *level > 5) {
            PyErr_SetString(PyExc_ValueError, "level must be 1 (error) to 5 (trace)");
            return nullptr;
        }
        const auto message = quorvex::py::str_argument(values[2], "message");
        if (!message) return nullptr;
        std::optional<std::string> file;
        if (values[3] != nullptr && values[3] != Py_None) {
            const auto text = quorvex::py::str_argument(values[3], "file");
            if (!text) return nullptr;
            file = std::string(*text);
        }
        std::uint64_t line = 0;
        if (values[4] != nullptr) {
            const auto number = quorvex::py::u64_argument(values[4], "line");
            if (!number) return nullptr;
            line = *number;
        }
        std::uint64_t count = 1;
        if (values[5] != nullptr) {
            const auto number = quorvex::py::u64_argument(values[5], "count");
            if (!number) return nullptr;
            count = *number;
        }
        std::string target_text(*target);
        std::string message_text(*message);
        const auto native_level = static_cast<Level>(*level);
        const auto write = [&] {
            for (std::uint64_t i = 0; i < count; ++i) {
                quorvex::runtime::log::write(native_level, target_text, message_text,
                                             file ? file->c_str() : nullptr, static_cast<std::uint32_t>(line));
            }
        };
        if (count > 1) {
            std::thread(write).join();
        } else {
            Py_BEGIN_ALLOW_THREADS
            std::thread(write).join();
            Py_END_ALLOW_THREADS
        }
        Py_RETURN_NONE;
    });
}

/// Hands an awaited outcome back to Python: the value, the exception, or CancelledError.
class OutcomeCompletion final : public quorvex::python::Completion {
public:
    explicit OutcomeCompletion(quorvex::python::AwaitOutcome outcome) : outcome_(std::move(outcome)) {}
    PyObject* make_result() override {
        if (outcome_.dropped) {
            PyObject* asyncio = PyImport_ImportModule("asyncio");
            PyObject* cancelled = asyncio ? PyObject_GetAttrString(asyncio, "CancelledError") : nullptr;
            if (cancelled) PyErr_SetNone(cancelled);
            Py_XDECREF(cancelled);
            Py_XDECREF(asyncio);
            return nullptr;
        }
        if (outcome_.exception) {
            PyErr_SetRaisedException(outcome_.exception.release());
            return nullptr;
        }
        return outcome_.result.new_reference();
    }

private:
    quorvex::python::AwaitOutcome outcome_;
};

/// native_await(factory): a future for what native work got by awaiting `factory()` on the loop.
PyObject* native_await(PyObject*, PyObject* factory) noexcept {
    return quorvex::py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = quorvex::python::AsyncCall::start();
        if (!call) return nullptr;
        auto deliver = std::make_shared<quorvex::python::Deliverer>(call->deliverer());
        // Native work on a runtime thread awaits the Python awaitable, then completes the future
        // from another runtime task.
        boost::asio::post(quorvex::runtime::io_context(),
                          [loop = call->loop(), factory = quorvex::py::ref::borrow(factory), deliver]() mutable {
                              quorvex::python::await_python(loop, std::move(factory),
                                                            [deliver](quorvex::python::AwaitOutcome outcome) {
                                  boost::asio::post(quorvex::runtime::io_context(),
                                                    [deliver, outcome = std::move(outcome)]() mutable {
                                                        (*deliver)(std::make_unique<OutcomeCompletion>(std::move(outcome)));
                                                    });
                              });
                          });
        return call->future();
    });
}

/// Runs `convert` on the bytes of a bytes-like object.
template <class Convert>
PyObject* with_bytes(PyObject* data, Convert&& convert) noexcept {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* result = convert(std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
    PyBuffer_Release(&view);
    return result;
}

/// forget_json_pattern_misses(): the next one-pass conversion tries the layout of the previous
/// message at once (or learns its own), however often the layout missed before.
PyObject* forget_json_pattern_misses(PyObject*, PyObject*) noexcept {
    quorvex::python::forget_pattern_misses();
    Py_RETURN_NONE;
}

/// use_json_patterns(on): turns the conversion by the layout of earlier messages off and on.
PyObject* use_json_patterns(PyObject*, PyObject* on) noexcept {
    const int flag = PyObject_IsTrue(on);
    if (flag < 0) return nullptr;
    quorvex::python::use_patterns(flag == 1);
    Py_RETURN_NONE;
}

/// json_loads(data): the one-pass conversion; ValueError with the reader's text for invalid JSON.
PyObject* json_loads(PyObject*, PyObject* data) noexcept {
    return with_bytes(data, quorvex::python::json_bytes_to_python_or_raise);
}

/// json_loads_tree(data): the same through a parsed tree.
PyObject* json_loads_tree(PyObject*, PyObject* data) noexcept {
    return quorvex::py::guard<PyObject*>(nullptr, [&] {
        return with_bytes(data, [](std::string_view bytes) -> PyObject* {
            const auto value = quorvex::json::parse(bytes);
            if (!value.ok()) {
                quorvex::py::raise_error(PyExc_ValueError, value.error().to_string());
                return nullptr;
            }
            return quorvex::python::json_value_to_python(*value);
        });
    });
}

/// ws_stream_with_silence_limit(url, seconds, client): quorvex.event.ws_stream (heartbeat every
/// 30 seconds) whose connections count as dead after `seconds` without data.
PyObject* ws_stream_with_silence_limit(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return quorvex::py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        if (nargs != 3) {
            PyErr_SetString(PyExc_TypeError, "ws_stream_with_silence_limit(url, seconds, client)");
            return nullptr;
        }
        const char* url = PyUnicode_AsUTF8(args[0]);
        const double seconds = PyFloat_AsDouble(args[1]);
        if (url == nullptr || PyErr_Occurred()) return nullptr;
        quorvex::exchanges::StreamOptions options;
        options.connection.silence_limit = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
        return quorvex::python::start_ws_stream(url, std::chrono::seconds(30), args[2], options);
    });
}

PyMethodDef kMethods[] = {
    {"ws_stream_with_silence_limit", quorvex::py::method_ptr(ws_stream_with_silence_limit), METH_FASTCALL, nullptr},
    {"json_loads", json_loads, METH_O, nullptr},
    {"forget_json_pattern_misses", forget_json_pattern_misses, METH_NOARGS, nullptr},
    {"use_json_patterns", use_json_patterns, METH_O, nullptr},
    {"json_loads_tree", json_loads_tree, METH_O, nullptr},
    {"native_await", native_await, METH_O, nullptr},
    {"install_log_bridge", install, METH_NOARGS, nullptr},
    {"emit", quorvex::py::method_ptr(emit), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quorvex_testing", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__quorvex_testing() { return PyModule_Create(&kModule); }
