// quorvex.http: `Client` with the awaitable `request`, and the read-only `Response`.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/body_buffers.hpp"
#include "http/client.hpp"
#include "http/request_checks.hpp"
#include "http/text_decoder.hpp"
#include "http/url.hpp"
#include "python/asyncio_bridge.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "python/bind/ref.hpp"
#include "python/submodules.hpp"
#include "python/text_to_str.hpp"

namespace quorvex::python {
namespace {

/// What a Response holds: filled once, on a runtime thread, when the request completes.
struct ResponseRecord {
    std::uint16_t status = 0;
    std::string version;
    std::string url;
    std::vector<http::Header> headers;  ///< in arrival order; where a name repeats, the first counts
    std::optional<std::uint64_t> content_length;
    std::string body;  ///< decoded to UTF-8; handed over to `body_text` on the loop thread
    bool body_ascii = false;
    py::ref body_text;  ///< the body as a str, built once
};

/// Header values reach Python as str only when they are visible ASCII (or tab).
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

/// Whether the value that counts for each name (its first) is visible ASCII: later repeats are
/// never shown, so they may hold anything.
bool shown_values_are_visible_ascii(const std::vector<http::Header>& headers) {
    if (std::all_of(headers.begin(), headers.end(), [](const http::Header& h) { return is_visible_ascii(h.second); })) {
        return true;  // the usual case, without a set of names
    }
    std::unordered_set<std::string_view> names;
    for (const auto& [name, value] : headers) {
        if (names.insert(name).second && !is_visible_ascii(value)) return false;
    }
    return true;
}

/// Builds the record off the loop thread; the error is the request's failure text.
Result<ResponseRecord, std::string> make_record(http::Response response) {
    ResponseRecord record;
    record.status = response.status;
    record.version = std::move(response.version);
    record.url = std::move(response.url);
    record.content_length = response.content_length;
    // Kept as they came (no copy of each name and value into a map): the dict is built from them
    // when it is asked for.
    record.headers = std::move(response.headers);
    if (!shown_values_are_visible_ascii(record.headers)) return fail(std::string("failed to convert header to a str"));
    const auto content_type = std::find_if(record.headers.begin(), record.headers.end(),
                                           [](const http::Header& h) { return h.first == "content-type"; });
    record.body = http::decode_body(
        content_type != record.headers.end() ? std::optional<std::string_view>(content_type->second) : std::nullopt,
        std::move(response.body), record.body_ascii);
    return record;
}

using ResponseObject = py::Object<ResponseRecord>;
PyTypeObject* response_type() noexcept;

/// The result of one request, turned into a Response or an Exception on the loop thread.
class RequestCompletion final : public Completion {
public:
    explicit RequestCompletion(http::RequestOutcome outcome) {
        if (auto* response = std::get_if<http::Response>(&outcome)) {
            auto record = make_record(std::move(*response));
            if (record.ok()) {
                record_ = std::move(record).value();
            } else {
                error_ = std::move(record).error();
            }
        } else if (auto* error = std::get_if<http::HttpError>(&outcome)) {
            error_ = error->to_string();
        } else {
            panic_ = std::get<http::RequestPanic>(outcome).message;
        }
    }

    PyObject* make_result() override {
        if (record_) {
            record_->body_text = py::ref::steal(take_text_as_str(record_->body, record_->body_ascii));
            http::body_buffers::give_back(std::move(record_->body));
            if (!record_->body_text) return nullptr;
            return ResponseObject::create(response_type(), std::move(*record_));
        }
        if (panic_) return panic_completion(std::move(*panic_))->make_result();
        py::raise_error(PyExc_Exception, error_);
        return nullptr;
    }

private:
    std::optional<ResponseRecord> record_;
    std::optional<std::string> panic_;
    std::string error_;
};

// --- Response -------------------------------------------------------------------------------

PyObject* response_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for Response");
    return nullptr;
}

template <auto Convert>
PyObject* getter(PyObject* self, void*) noexcept {
    return ResponseObject::read(self, static_cast<PyObject*>(nullptr),
                                [](const ResponseRecord& record) { return Convert(record); });
}

PyObject* status(const ResponseRecord& r) { return PyLong_FromUnsignedLong(r.status); }
PyObject* ok(const ResponseRecord& r) { return PyBool_FromLong(r.status >= 200 && r.status <= 299); }
PyObject* version(const ResponseRecord& r) { return py::new_str(r.version); }
PyObject* url(const ResponseRecord& r) { return py::new_str(r.url); }
PyObject* body(const ResponseRecord& r) { return r.body_text.new_reference(); }
PyObject* content_length(const ResponseRecord& r) {
    if (!r.content_length) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*r.content_length);
}
PyObject* headers(const ResponseRecord& r) {
    py::ref dict = py::ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, value] : r.headers) {
        const py::ref key = py::ref::steal(py::new_str(name));
        if (!key) return nullptr;
        const int seen = PyDict_Contains(dict.get(), key.get());  // the first value of a name wins
        if (seen < 0) return nullptr;
        if (seen) continue;
        const py::ref text = py::ref::steal(py::new_str(value));
        if (!text || PyDict_SetItem(dict.get(), key.get(), text.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyGetSetDef kResponseGetters[] = {
    {"status", getter<status>, nullptr, nullptr, nullptr},
    {"ok", getter<ok>, nullptr, nullptr, nullptr},
    {"version", getter<version>, nullptr, nullptr, nullptr},
    {"url", getter<url>, nullptr, nullptr, nullptr},
    {"headers", getter<headers>, nullptr, nullptr, nullptr},
    {"content_length", getter<content_length>, nullptr, nullptr, nullptr},
    {"body", getter<body>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kResponseSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(response_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ResponseObject::dealloc)},
    {Py_tp_getset, kResponseGetters},
    {0, nullptr},
};

PyType_Spec kResponseSpec = {"builtins.Response", sizeof(ResponseObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                             kResponseSlots};

PyTypeObject* response_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kResponseSpec);
}

// --- Client ---------------------------------------------------------------------------------

using ClientObject = py::Object<std::shared_ptr<http::Client>>;

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 0> none{};
        if (!py::parse_tuple_dict({"Client.__new__", {}, 0}, args, kwargs, none)) return nullptr;
        return ClientObject::create(type, std::make_shared<http::Client>());
    });
}

/// The caller's headers, sorted by name in byte order; nullopt with TypeError set.
std::optional<std::vector<http::Header>> header_argument(PyObject* object) {
    std::vector<http::Header> headers;
    if (object == nullptr || object == Py_None) return headers;
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument 'headers': '%s' object cannot be converted to 'dict'",
                     Py_TYPE(object)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value)) {
        const auto name = py::str_argument(key, "headers");
        if (!name) return std::nullopt;
        const auto text = py::str_argument(value, "headers");
        if (!text) return std::nullopt;
        headers.emplace_back(*name, *text);
    }
    std::sort(headers.begin(), headers.end(), [](const http::Header& a, const http::Header& b) { return a.first < b.first; });
    return headers;
}

PyObject* client_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The borrow covers only taking our own handle on the core client. What follows runs Python
    // (the loop's create_future, add_done_callback), during which other threads may call `request`
    // on the same Client: they must not find it borrowed.
    std::shared_ptr<http::Client> client = ClientObject::write(
        self, std::shared_ptr<http::Client>(), [](std::shared_ptr<http::Client>& core) { return core; });
    if (!client) return nullptr;
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"method", "url", "headers", "body"};
        std::array<PyObject*, 4> values{};
        if (!py::parse_fastcall({"Client.request", names, 2}, args, nargs, kwnames, values)) return nullptr;
        const auto method = py::str_argument(values[0], "method");
        if (!method) return nullptr;
        const auto url_text = py::str_argument(values[1], "url");
        if (!url_text) return nullptr;
        auto headers = header_argument(values[2]);
        if (!headers) return nullptr;
        std::optional<std::string> body;
        if (values[3] != nullptr && values[3] != Py_None) {
            const auto text = py::str_argument(values[3], "body");
            if (!text) return nullptr;
            body = std::string(*text);
        }

        auto call = AsyncCall::start();
        if (!call) return nullptr;
        // Failures found before anything is sent complete the future at once.
        if (!http::is_valid_method(*method)) {
            call->fail_now(PyExc_Exception, "invalid HTTP method");
            return call->future();
        }
        auto url = http::parse_url(*url_text);
        if (!url.ok()) {
            call->fail_now(PyExc_Exception, http::to_string(url.error()));
            return call->future();
        }
        http::Request request{std::string(*method), std::move(url).value(), std::move(*headers), std::move(body)};
        client->request(
            std::move(request),
            [deliver = call->deliverer()](http::RequestOutcome outcome) mutable {
                deliver(std::make_unique<RequestCompletion>(std::move(outcome)));
            },
            call->cancellation());
        return call->future();
    });
}

PyMethodDef kClientMethods[] = {
    {"request", py::method_ptr(client_request), METH_FASTCALL | METH_KEYWORDS,
     "request($self, method, url, headers=None, body=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kClientSlots[] = {
    {Py_tp_doc, const_cast<char*>("Client()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ClientObject::dealloc)},
    {Py_tp_methods, kClientMethods},
    {0, nullptr},
};

PyType_Spec kClientSpec = {"builtins.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                           kClientSlots};

PyTypeObject* client_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kClientSpec);
}

}  // namespace

bool add_http_members(PyObject* module) noexcept {
    PyTypeObject* client = client_type();
    if (client == nullptr || !py::add_to_module(module, "Client", reinterpret_cast<PyObject*>(client))) return false;
    PyTypeObject* response = response_type();
    return response != nullptr && py::add_to_module(module, "Response", reinterpret_cast<PyObject*>(response));
}

}  // namespace quorvex::python
