/*
 * Defines WsSender, the Python object through which a handler's coroutine sends on one connection.
 * It owns an OutgoingSender, and only new_ws_sender creates one, since calling the type raises
 * TypeError. send and ping turn their argument into a WsMessage and pass it to queue_message,
 * which first tries to queue it at once on a clone of the sender. A message queued at once gives
 * an already completed awaitable. Otherwise an asyncio future is returned and completed with a
 * SendCompletion: right away if the connection is gone, or from the runtime once the wait for room
 * ends.
 */
#include "python/ws_sender.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "python/asyncio_bridge.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "python/completed_awaitable.hpp"

namespace quorvex::python {
namespace {

using websocket::OutgoingSender;
using websocket::SendError;
using websocket::WsMessage;
using SenderObject = py::Object<OutgoingSender>;

/// The outcome of queueing one message: None, or Exception with the queue's text.
class SendCompletion final : public Completion {
public:
    explicit SendCompletion(std::optional<SendError> error) : error_(error) {}

    PyObject* make_result() override {
        if (error_) {
            py::raise_error(PyExc_Exception, websocket::to_string(*error_));
            return nullptr;
        }
        Py_RETURN_NONE;
    }

private:
    // Empty when the message went into the queue.
    std::optional<SendError> error_;
};

/// Queues `message` through a clone of the object's sender. When the queue has room the message is
/// queued on the calling thread and the awaitable returned is already complete. Otherwise the
/// send waits on the runtime for room (or fails once the connection is gone).
PyObject* queue_message(PyObject* self, WsMessage message) {
    // The borrow covers only the clone: creating the future runs Python, during which other
    // threads may use the same WsSender.
    auto sender = SenderObject::write(self, std::optional<OutgoingSender>(),
                                      [](OutgoingSender& own) { return std::optional<OutgoingSender>(own.clone()); });
    if (!sender) return nullptr;
    // Checked after the clone but before anything is queued, so a call outside a running event
    // loop returns null and sends nothing.
    if (!has_running_loop()) return nullptr;
    // An empty result means the message is already queued. Any error means it was not, and message
    // still holds it for the send below.
    const auto immediate = sender->try_send_or_keep(message);
    if (!immediate) return new_completed_awaitable(Py_NewRef(Py_None));
    auto call = AsyncCall::start();
    if (!call) return nullptr;
    auto deliver = call->deliverer();
    // A disconnected sender fails the future at once on this thread; any other error goes to send,
    // which waits on the runtime for room.
    if (*immediate == SendError::disconnected) {
        deliver.complete_here(std::make_unique<SendCompletion>(immediate));
        return call->future();
    }
    // The callback runs when the wait ends and hands the completion to the loop through deliver;
    // the call's cancellation is passed along with the message.
    sender->send(
        std::move(message),
        [deliver](std::optional<SendError> error) mutable { deliver(std::make_unique<SendCompletion>(error)); },
        call->cancellation());
    return call->future();
}

constexpr std::array<const char*, 1> kTextName{"text"};

PyObject* sender_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall({"WsSender.send", kTextName, 1}, args, nargs, kwnames, values)) return nullptr;
        const auto text = py::str_argument(values[0], "text");
        if (!text) return nullptr;
        return queue_message(self, WsMessage::text(std::string(*text)));
    });
}

PyObject* sender_ping(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall({"WsSender.ping", kTextName, 1}, args, nargs, kwnames, values)) return nullptr;
        std::string payload;
        // text=None pings with an empty payload; any other value must be a str.
        if (values[0] != Py_None) {
            const auto text = py::str_argument(values[0], "text");
            if (!text) return nullptr;
            payload = *text;
        }
        return queue_message(self, WsMessage::ping(std::move(payload)));
    });
}

// Python code cannot make a WsSender; only new_ws_sender, which has a sender to give it, can.
PyObject* sender_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for WsSender");
    return nullptr;
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kSenderMethods[] = {
    {"send", py::method_ptr(sender_send), kFastcall, "send($self, text)\n--\n\n"},
    {"ping", py::method_ptr(sender_ping), kFastcall, "ping($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSenderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sender_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SenderObject::dealloc)},
    {Py_tp_methods, kSenderMethods},
    {0, nullptr},
};

PyType_Spec kSenderSpec = {"builtins.WsSender", sizeof(SenderObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                           kSenderSlots};

}  // namespace

PyTypeObject* ws_sender_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kSenderSpec);
}

// Moves the sender into the new object; returns null with an exception when the type cannot be
// made.
PyObject* new_ws_sender(OutgoingSender sender) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyTypeObject* type = ws_sender_type();
        if (type == nullptr) return nullptr;
        return SenderObject::create(type, std::move(sender));
    });
}

}  // namespace quorvex::python
