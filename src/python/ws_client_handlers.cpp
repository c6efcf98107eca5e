#include "python/ws_client_handlers.hpp"

#include <memory>
#include <string>
#include <utility>

#include "python/ws_sender.hpp"

namespace quorvex::python {
namespace {

/// "<qualified type name>: <str(exception)>", with a stand-in for a str() that fails.
std::string describe_exception(PyObject* exception) {
    std::string text;
    const py::ref name = py::ref::steal(PyType_GetQualName(Py_TYPE(exception)));
    const char* name_text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (name_text == nullptr) PyErr_Clear();
    text = name_text != nullptr ? name_text : Py_TYPE(exception)->tp_name;
    text += ": ";
    const py::ref str = py::ref::steal(PyObject_Str(exception));
    const char* str_text = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (str_text == nullptr) {
        PyErr_Clear();
        text += "<exception str() failed>";
    } else {
        text += str_text;
    }
    return text;
}

/// The text of the asyncio.CancelledError() that an awaitable which never ran stands for.
constexpr const char* kNeverRan = "CancelledError: ";

}  // namespace

websocket::WsHandler python_method_handler(ClientRef client, const char* method, std::optional<LoopHandle> fixed_loop) {
    ClientRef shared_client = std::move(client);
    return websocket::make_handler([shared_client, method, fixed_loop](websocket::HandlerCall call) {
        LoopHandle loop;
        if (fixed_loop) {
            loop = *fixed_loop;
        } else if (const auto driver = std::static_pointer_cast<const DriverLoop>(call.context)) {
            loop = driver->loop;
        } else {
            call.done(websocket::Error::unknown("no event loop to run " + std::string(method) + " on"));
            return;
        }
        auto done = std::move(call.done);  // runs where the outcome is known: the loop's thread
        await_python(
            loop,
            [shared_client, method, sender = std::move(call.sender)]() mutable -> PyObject* {
                const py::ref ws_sender = py::ref::steal(new_ws_sender(std::move(sender)));
                if (!ws_sender) return nullptr;
                const py::ref bound = py::ref::steal(PyObject_GetAttrString(shared_client->get(), method));
                if (!bound) return nullptr;
                return PyObject_CallOneArg(bound.get(), ws_sender.get());
            },
            [done = std::move(done)](AwaitOutcome outcome) {
                if (outcome.dropped) {
                    done(websocket::Error::unknown(kNeverRan));
                } else if (outcome.exception) {
                    done(websocket::Error::unknown(describe_exception(outcome.exception.get())));
                } else {
                    done(std::nullopt);
                }
            },
            // A connection that gives up on the call (it was dropped or its attempt cancelled)
            // cancels the method's task too: nothing would ever wait for it.
            call.cancel);
    });
}

}  // namespace quorvex::python
