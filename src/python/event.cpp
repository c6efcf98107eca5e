// quorvex.event: `ws_stream`, which opens a persistent WebSocket stream of JSON messages and
// resolves to its WsSender and StreamIter, and the registration of the submodule's members.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "exchanges/stream.hpp"
#include "python/asyncio_bridge.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "python/stream_iter.hpp"
#include "python/submodules.hpp"
#include "python/ws_stream.hpp"
#include "python/ws_client_handlers.hpp"
#include "python/ws_sender.hpp"
#include "websocket/conn_pool.hpp"

namespace quorvex::python {
namespace {

/// Heartbeat periods beyond this never tick in practice; capping them keeps the timer arithmetic
/// within its range.
constexpr std::uint64_t kLongestHeartbeatSeconds = 100ULL * 365 * 24 * 3600;

/// What the first connection came to, turned into (WsSender, StreamIter) on the loop's thread.
class StreamCompletion final : public Completion {
public:
    StreamCompletion(exchanges::StreamOutcome outcome, ClientRef client)
        : outcome_(std::move(outcome)), client_(std::move(client)) {}

    // Turns the outcome into Python on the loop's thread: an exchange error raises Exception with
    // its text, and a started stream yields the tuple (WsSender, StreamIter) once a sender is
    // found for its conn_id.
    PyObject* make_result() override {
        if (const auto* failure = std::get_if<exchanges::ExchangeWsError>(&outcome_)) {
            py::raise_error(PyExc_Exception, exchanges::to_string(*failure));
            return nullptr;
        }
        // start_ws_stream builds this completion only for outcomes that are neither Panicked nor
        // Cancelled, and the error case has returned above, so the outcome here is taken as
        // StreamStarted.
        auto& opened = std::get<exchanges::StreamStarted>(outcome_);
        auto sender = websocket::sender(opened.conn_id);
        if (!sender) {
            // Without a sender the caller gets no way to use the stream, so it is dropped before
            // raising rather than left open.
            opened.stream.reset();  // ends the connection
            py::raise_error(PyExc_Exception,
                            "Failed to retrieve websocket sender with conn_id (conn_id does not exist in conn map)");
            return nullptr;
        }
        // If this or the StreamIter below fails, returning drops the references made so far; the
        // stream stays in outcome_ if new_stream_iter was never reached.
        const py::ref ws_sender = py::ref::steal(new_ws_sender(std::move(*sender)));
        if (!ws_sender) return nullptr;
        const py::ref iter = py::ref::steal(new_stream_iter(std::move(opened.stream), client_));
        if (!iter) return nullptr;
        // PyTuple_Pack takes its own references, so the two refs release theirs on return and the
        // tuple holds the only ones.
        return PyTuple_Pack(2, ws_sender.get(), iter.get());
    }

private:
    exchanges::StreamOutcome outcome_;
    // Shared with the handlers made in start_ws_stream; passed on to the StreamIter.
    ClientRef client_;
};

// All three arguments are required, positionally or by keyword; the URL and period are checked
// here, and the rest of the work is left to start_ws_stream.
PyObject* ws_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"url", "heartbeat_interval", "py_client"};
        std::array<PyObject*, 3> values{};
        if (!py::parse_fastcall({"ws_stream", names, 3}, args, nargs, kwnames, values)) return nullptr;
        const auto url = py::str_argument(values[0], "url");
        if (!url) return nullptr;
        const auto interval = py::u64_argument(values[1], "heartbeat_interval");
        if (!interval) return nullptr;
        if (*interval == 0) {
            // A timer cannot tick with a period of zero.
            PyErr_SetString(PyExc_ValueError, "heartbeat_interval must be at least 1 second");
            return nullptr;
        }
        // For example, 10 becomes 10 s, or 10'000 ms; any value above 3'153'600'000 s (100 years)
        // is cut to that, whose milliseconds still fit the timer's range.
        const std::chrono::milliseconds period = std::chrono::seconds(std::min(*interval, kLongestHeartbeatSeconds));
        return start_ws_stream(std::string(*url), period, values[2], {});
    });
}

PyMethodDef kWsStreamDef = {"ws_stream", py::method_ptr(ws_stream), METH_FASTCALL | METH_KEYWORDS,
                            "ws_stream(url, heartbeat_interval, py_client)\n--\n\n"};

}  // namespace

// Returns the asyncio future at once; the connection is made later and its outcome is delivered to
// that future through the deliverer.
PyObject* start_ws_stream(std::string url, std::chrono::milliseconds period, PyObject* py_client,
                          exchanges::StreamOptions options) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = AsyncCall::start();
        if (!call) return nullptr;
        // One shared reference serves the two handlers and each completion, so the client lives as
        // long as any of them.
        const auto client = std::make_shared<const py::ref>(py::ref::borrow(py_client));
        // "on_connected" runs on the loop of whichever request drives the connection attempt;
        // "heartbeat" always on the loop of this call.
        auto on_connected = python_method_handler(client, "on_connected", std::nullopt);
        auto heartbeat = python_method_handler(client, "heartbeat", call->loop());
        exchanges::stream(
            std::move(url), period, std::move(on_connected), std::move(heartbeat),
            [deliver = call->deliverer(), client](exchanges::StreamOutcome outcome) mutable {
                // A panic becomes the panic completion; a cancelled call gets nothing delivered,
                // and every other outcome becomes a StreamCompletion.
                if (auto* panicked = std::get_if<websocket::Panicked>(&outcome)) {
                    deliver(panic_completion(std::move(panicked->message)));
                } else if (!std::holds_alternative<websocket::Cancelled>(outcome)) {
                    deliver(std::make_unique<StreamCompletion>(std::move(outcome), client));
                }
            },
            call->cancellation(), std::make_shared<DriverLoop>(DriverLoop{call->loop()}), options);
        return call->future();
    });
}

bool add_event_members(PyObject* module) noexcept {
    const py::ref name = py::ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    // The module's name is passed so the function reports it as its __module__.
    const py::ref function = py::ref::steal(PyCMethod_New(&kWsStreamDef, nullptr, name.get(), nullptr));
    if (!function || !py::add_to_module(module, "ws_stream", function.get())) return false;
    PyTypeObject* sender = ws_sender_type();
    // Registration stops at the first failure and returns false.
    return sender != nullptr && py::add_to_module(module, "WsSender", reinterpret_cast<PyObject*>(sender));
}

}  // namespace quorvex::python
