// The conversion of messages into Python objects keeps objects from one message to the next (key
// strs, dict models, the layouts of messages). They belong to the runtime that made them: once it
// is finalized they must be forgotten, so that a runtime initialized again in the same process
// (an application that embeds Python and restarts it) never gets an object of a finished one.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "python/json_pattern.hpp"
#include "python/json_to_python.hpp"

namespace {

void start_runtime() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, QUORVEX_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(status)) << (status.err_msg ? status.err_msg : "");
}

TEST(JsonAcrossRuntimes, EachRuntimeGetsItsOwnObjects) {
    // Keys long enough not to be the interpreter's shared one-character strs. Objects forgotten at
    // finalization are never released, so their addresses cannot come back as new objects.
    constexpr std::string_view kMessage = R"({"first_key":1,"second_key":[2,{"third_key":"x"}]})";
    std::set<PyObject*> earlier;
    for (int runtime = 0; runtime < 3; ++runtime) {
        start_runtime();
        std::set<PyObject*> keys;
        for (int message = 0; message < 3; ++message) {  // the third is read by the learned layout
            quorvex::python::forget_pattern_misses();
            const quorvex::python::JsonConversion got = quorvex::python::json_bytes_to_python(kMessage);
            ASSERT_NE(got.object, nullptr);
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            for (Py_ssize_t at = 0; PyDict_Next(got.object, &at, &key, &value);) keys.insert(key);
            Py_DECREF(got.object);
        }
        for (PyObject* key : keys) EXPECT_FALSE(earlier.contains(key)) << "runtime " << runtime;
        earlier.insert(keys.begin(), keys.end());
        ASSERT_EQ(Py_FinalizeEx(), 0);
    }
}

}  // namespace
