// The extension module's entry points: the package `quorvex` with its submodules, and the
// submodules' own entry points for when this library is loaded under their bare names.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/asyncio_bridge.hpp"
#include "python/bind/object.hpp"
#include "python/bind/panic.hpp"
#include "python/bind/ref.hpp"
#include "python/log_bridge.hpp"
#include "python/submodules.hpp"
#include "python/symbol.hpp"
#include "python/topic.hpp"

namespace quorvex::python {
namespace {

constexpr const char* kVersion = "2.0.4";

constexpr const char* kPackageDoc =
    "Market-data vocabulary (Topic, Symbol), an asyncio HTTP client and persistent WebSocket streams, "
    "implemented natively.";

/// Each entry point remembers the interpreter it first ran in and refuses any other: the
/// module's process-wide state (types, the log bridge, the runtime) belongs to one interpreter.
bool check_interpreter(std::optional<std::int64_t>& first) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return false;
    if (!first) first = id;
    if (*first != id) {
        PyErr_SetString(PyExc_ImportError, "quorvex does not support sub-interpreters: import it in the main interpreter only");
        return false;
    }
    return true;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) noexcept {
    return type != nullptr && py::add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

/// Creates the empty module `name`, fills it with `fill`, adds it to the package as `attribute`
/// and enters it into sys.modules.
bool add_submodule(PyObject* package, const char* name, const char* attribute, bool (*fill)(PyObject*) noexcept) {
    const py::ref module = py::ref::steal(PyModule_New(name));
    if (!module || !fill(module.get()) || !py::add_to_module(package, attribute, module.get())) return false;
    const py::ref sys = py::ref::steal(PyImport_ImportModule("sys"));
    if (!sys) return false;
    const py::ref modules = py::ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
    const py::ref key = py::ref::steal(PyUnicode_FromString(name));
    return modules && key && PyObject_SetItem(modules.get(), key.get(), module.get()) >= 0;
}

PyModuleDef g_package_def = {PyModuleDef_HEAD_INIT, "quorvex", kPackageDoc, 0,
                             nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_http_def = {PyModuleDef_HEAD_INIT, "http", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_event_def = {PyModuleDef_HEAD_INIT, "event", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* g_package = nullptr;  // the package, once built: later imports get the same object

PyObject* build_package() {
    static std::optional<std::int64_t> interpreter;
    if (!check_interpreter(interpreter)) return nullptr;
    if (g_package != nullptr) return Py_NewRef(g_package);

    py::ref package = py::ref::steal(PyModule_Create(&g_package_def));
    if (!package) return nullptr;
    install_log_bridge();

    const py::ref version = py::ref::steal(PyUnicode_FromString(kVersion));
    if (!version || !py::add_to_module(package.get(), "__version__", version.get())) return nullptr;
    if (!add_submodule(package.get(), "quorvex.http", "http", add_http_members)) return nullptr;
    if (!add_submodule(package.get(), "quorvex.event", "event", add_event_members)) return nullptr;
    if (!add_type(package.get(), "Topic", topic_type()) || !add_type(package.get(), "Symbol", symbol_type())) {
        return nullptr;
    }
    g_package = package.new_reference();
    return package.release();
}

PyObject* build_submodule(PyModuleDef& def, std::optional<std::int64_t>& interpreter, bool (*fill)(PyObject*) noexcept) {
    if (!check_interpreter(interpreter)) return nullptr;
    py::ref module = py::ref::steal(PyModule_Create(&def));
    if (!module || !fill(module.get())) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace quorvex::python

PyMODINIT_FUNC PyInit_quorvex() {
    return quorvex::py::guard<PyObject*>(nullptr, [] { return quorvex::python::build_package(); });
}

PyMODINIT_FUNC PyInit_http() {
    static std::optional<std::int64_t> interpreter;
    return quorvex::py::guard<PyObject*>(nullptr, [] {
        return quorvex::python::build_submodule(quorvex::python::g_http_def, interpreter, quorvex::python::add_http_members);
    });
}

PyMODINIT_FUNC PyInit_event() {
    static std::optional<std::int64_t> interpreter;
    return quorvex::py::guard<PyObject*>(nullptr, [] {
        return quorvex::python::build_submodule(quorvex::python::g_event_def, interpreter,
                                                quorvex::python::add_event_members);
    });
}

// The asyncio bridge's own module: only the exception type of a native task's internal failure.
// The package does not import it.
PyMODINIT_FUNC PyInit_quorvex_asyncio() {
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, "quorvex_asyncio", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    return quorvex::py::guard<PyObject*>(nullptr, []() -> PyObject* {
        quorvex::py::ref module = quorvex::py::ref::steal(PyModule_Create(&def));
        PyObject* type = quorvex::python::native_panic_type();
        if (!module || type == nullptr || PyModule_AddObjectRef(module.get(), "NativePanic", type) < 0) return nullptr;
        return module.release();
    });
}
