/*
 * Binds the datasource Topic as the immutable Python type quorvex.Topic. Each object holds a
 * TopicCell: the Topic value plus a params dict, rendered str and hash, each made lazily. A topic
 * is made by the constructor (topic_new or topic_vectorcall, both through construct, which takes
 * the parts as given) or by Topic.from_str. from_str parses text through the process-wide parse
 * cache, so a text parsed often shares one rendered str and hash. Readers see the cell under
 * TopicObject::read; only __setstate__ writes it, clearing the cached values with reset. Pickling
 * stores the rendered text and parses it back.
 */
#include "python/topic.hpp"

#include <array>
#include <optional>

#include "datasource/topic.hpp"
#include "datasource/topic_timing.hpp"
#include "python/bind/args.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/object.hpp"
#include "python/bind/ref.hpp"
#include "python/datetime_convert.hpp"
#include "python/pickle_members.hpp"
#include "python/topic_parse_cache.hpp"

namespace quorvex::python {
namespace {

using datasource::Topic;
/// What a Python Topic holds: the value, and what Python asks of it again and again, made on first
/// use and kept until the value changes (only `__setstate__` changes it): the dict that
/// `query_params()` copies (a copy of a dict of existing strings is several times cheaper than a
/// new dict of new ones), the rendered text and its hash.
struct TopicCell {
    Topic topic;
    // These are mutable because readers fill them in while seeing the cell as const. Each stays
    // null or empty until first asked for, and if making it fails it stays so and is tried again
    // on the next call.
    mutable py::ref params;
    mutable py::ref text;
    mutable std::optional<Py_hash_t> hash;

    explicit TopicCell(Topic value) : topic(std::move(value)) {}
    // A topic made from a parse-cache entry starts with the entry's rendered str and hash, so
    // str(), == and hash() on it neither render nor hash again.
    explicit TopicCell(const CachedTopic& cached) : topic(cached.topic), text(cached.text), hash(cached.hash) {}

    /// The rendered text as a str (borrowed); null with an exception set when it cannot be made.
    PyObject* rendered() const {
        // On failure text stays null, so the next call tries to render again.
        if (!text) text = py::ref::steal(py::new_str(topic.to_string()));
        return text.get();
    }

    // Used by __setstate__: each cached value belongs to the old topic, so all three are dropped,
    // to be remade from the new one.
    void reset(Topic value) {
        topic = std::move(value);
        params.reset();
        text.reset();
        hash.reset();
    }
};

using TopicObject = py::Object<TopicCell>;

// An exact type check is enough: the spec has no Py_TPFLAGS_BASETYPE, so the type has no
// subclasses.
bool is_topic(PyObject* object) { return Py_IS_TYPE(object, topic_type()); }

PyObject* new_str(const std::string& text) { return py::new_str(text); }

/// Builds a topic exactly from its parts: no parsing, no normalisation.
PyObject* construct(PyTypeObject* type, PyObject* provider_arg, PyObject* endpoint_arg, PyObject* params_arg) {
    const auto provider = py::str_argument(provider_arg, "provider");
    if (!provider) return nullptr;
    const auto endpoint = py::str_argument(endpoint_arg, "endpoint");
    if (!endpoint) return nullptr;
    if (!PyDict_Check(params_arg)) {
        PyErr_Format(PyExc_TypeError, "argument 'query_params': '%s' object cannot be converted to 'dict'",
                     Py_TYPE(params_arg)->tp_name);
        return nullptr;
    }
    std::vector<datasource::QueryParams::Entry> pairs;
    pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(params_arg)));
    // PyDict_Next reads the dict's own storage, so a dict subclass cannot interfere.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Every key and value must be a str; the first one that is not fails the whole call, and no
    // topic is built.
    while (PyDict_Next(params_arg, &pos, &key, &value)) {
        const auto key_text = py::str_argument(key, "query_params");
        if (!key_text) return nullptr;
        const auto value_text = py::str_argument(value, "query_params");
        if (!value_text) return nullptr;
        pairs.emplace_back(*key_text, *value_text);
    }
    Topic topic{std::string(*provider), std::string(*endpoint), datasource::QueryParams::from_pairs(std::move(pairs))};
    return TopicObject::create(type, TopicCell{std::move(topic)});
}

// Shared by topic_new and topic_vectorcall, so both accept the same three names, positionally or
// by keyword.
constexpr std::array<const char*, 3> kConstructorNames{"provider", "endpoint", "query_params"};
constexpr py::Parameters kConstructorParams{"Topic.__new__", kConstructorNames, 3};

// The tp_new slot, reached by calls that skip the vectorcall path, such as Topic.__new__(Topic,
// ...); it ends in the same construct as topic_vectorcall.
PyObject* topic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 3> values{};
        if (!py::parse_tuple_dict(kConstructorParams, args, kwargs, values)) return nullptr;
        return construct(type, values[0], values[1], values[2]);
    });
}

// Handed to cached_type along with the spec, it serves Topic(...) from the argument array without
// building an args tuple and kwargs dict.
PyObject* topic_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        std::array<PyObject*, 3> values{};
        if (!py::parse_fastcall(kConstructorParams, args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
        return construct(reinterpret_cast<PyTypeObject*>(type), values[0], values[1], values[2]);
    });
}

/// A topic's hash as the interpreter takes it: -1 means "error" there.
Py_hash_t python_hash(const Topic& topic) {
    // A tp_hash result of -1 tells the interpreter an exception is set, so a topic hash that casts
    // to -1 is reported as -2; every other value passes unchanged. Cached and uncached topics both
    // hash through here, so equal topics get equal hashes either way.
    const auto hash = static_cast<Py_hash_t>(topic.hash());
    return hash == -1 ? Py_hash_t{-2} : hash;
}

/// Makes the rendered text and hash of a cached topic, for every topic made from it to share.
bool render_cached(CachedTopic& cached) {
    // If the str cannot be made, text stays null and hash unset, so the next hit on this entry
    // tries again.
    cached.text = py::ref::steal(py::new_str(cached.topic.to_string()));
    if (!cached.text) return false;
    cached.hash = python_hash(cached.topic);
    return true;
}

PyObject* topic_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 1> names{"topic"};
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall({"Topic.from_str", names, 1}, args, nargs, kwnames, values)) return nullptr;
        const auto text = py::str_argument(values[0], "topic");
        if (!text) return nullptr;
        // Only a plain str: its hash is the interpreter's own, made once and kept in the object.
        const bool cacheable = PyUnicode_CheckExact(values[0]) && text->size() <= TopicParseCache::kMaxTextSize;
        // Texts that are not cacheable skip hashing; their 0 is never read.
        const auto text_hash = cacheable ? static_cast<std::size_t>(PyObject_Hash(values[0])) : 0;
        if (cacheable) {
            // Trace for one text. The first call misses, and remember only records the text in its
            // slot. The second call misses too, and remember, finding its own text there, keeps
            // the parsed topic. From the third call on, find hits and no parsing happens.
            if (CachedTopic* cached = topic_parse_cache().find(text_hash, *text)) {
                // The entry's str and hash are made on its first hit and are then shared by every
                // topic created from it.
                if (!cached->text && !render_cached(*cached)) return nullptr;
                // from_str is static, so the result is always of the base Topic type, built from
                // the entry through TopicCell's CachedTopic constructor.
                return TopicObject::create(topic_type(), *cached);
            }
        }
        // Reached on a miss, and for texts the cache does not take: long ones and str subclasses.
        auto topic = Topic::parse(*text);
        if (!topic.ok()) {
            // A text that does not parse raises a plain Exception carrying the parser's message,
            // and is never remembered.
            py::raise_error(PyExc_Exception, topic.error());
            return nullptr;
        }
        // Must come before the next line, which moves the value out of topic.
        if (cacheable) topic_parse_cache().remember(text_hash, *text, topic.value());
        return TopicObject::create(topic_type(), TopicCell{std::move(topic).value()});
    });
}

/// A method without arguments that maps the topic to a Python object.
template <auto Convert>
PyObject* reader(PyObject* self, PyObject*) noexcept {
    // Convert gets only the topic, not the cell, so methods built this way neither use nor fill
    // the cached values; a null from Convert passes out with its exception.
    return TopicObject::read(self, static_cast<PyObject*>(nullptr), [](const TopicCell& cell) { return Convert(cell.topic); });
}

PyObject* provider(const Topic& topic) { return new_str(topic.provider); }
PyObject* endpoint(const Topic& topic) { return new_str(topic.endpoint); }
PyObject* endpoint_with_query_params(const Topic& topic) { return new_str(topic.endpoint_with_query_params()); }
PyObject* query_params_str(const Topic& topic) { return new_str(topic.query_params_str()); }
PyObject* to_repr(const Topic& topic) { return new_str(topic.debug_string()); }
PyObject* delay_ms(const Topic& topic) { return PyLong_FromUnsignedLongLong(datasource::delay_ms(topic)); }
PyObject* is_block(const Topic& topic) { return PyBool_FromLong(datasource::is_block(topic)); }

PyObject* new_params_dict(const Topic& topic) {
    py::ref dict = py::ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // Topics without params give an empty dict. If two pairs share a key, the later value replaces
    // the earlier, as PyDict_SetItem does.
    for (const auto& [key, value] : topic.params) {
        const py::ref key_obj = py::ref::steal(new_str(key));
        const py::ref value_obj = py::ref::steal(new_str(value));
        // On any failure the partly filled dict is released along with its ref, and null goes back
        // with the exception set.
        if (!key_obj || !value_obj || PyDict_SetItem(dict.get(), key_obj.get(), value_obj.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* topic_query_params(PyObject* self, PyObject*) noexcept {
    return TopicObject::read(self, static_cast<PyObject*>(nullptr), [](const TopicCell& cell) -> PyObject* {
        // If building the dict fails, params stays null and the next call tries again.
        if (!cell.params) {
            cell.params = py::ref::steal(new_params_dict(cell.topic));
            if (!cell.params) return nullptr;
        }
        return PyDict_Copy(cell.params.get());  // the caller's own dict: changing it changes nothing here
    });
}

// None when the topic has no interval; otherwise a timedelta of the seconds that
// datasource::interval gives.
PyObject* interval(const Topic& topic) {
    const auto seconds = datasource::interval(topic);
    if (!seconds) Py_RETURN_NONE;
    return new_timedelta(*seconds);
}

PyObject* optional_time(const std::optional<datasource::UtcMillis>& time) {
    if (!time) Py_RETURN_NONE;
    return new_utc_datetime(*time);
}

PyObject* topic_last_closed_time_relative(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
    return TopicObject::read(self, static_cast<PyObject*>(nullptr), [&](const TopicCell& cell) -> PyObject* {
        const Topic& topic = cell.topic;
        static constexpr std::array<const char*, 2> names{"timestamp", "is_collect"};
        std::array<PyObject*, 2> values{};
        if (!py::parse_fastcall({"Topic.last_closed_time_relative", names, 2}, args, nargs, kwnames, values)) {
            return nullptr;
        }
        // Both arguments are checked before the interval, so a bad timestamp or is_collect raises
        // even on a topic without an interval.
        const auto instant = utc_datetime_argument(values[0], "timestamp");
        if (!instant) return nullptr;
        const auto is_collect = py::bool_argument(values[1], "is_collect");
        if (!is_collect) return nullptr;
        // Without an interval there is no bar to find, whatever the instant.
        if (!datasource::interval(topic)) Py_RETURN_NONE;
        // If the instant cannot be converted, null goes out with the exception.
        const auto timestamp = to_utc_nanos(*instant);
        if (!timestamp) return nullptr;
        return optional_time(datasource::last_closed_time_relative(topic, *timestamp, *is_collect));
    });
}

PyObject* topic_last_closed_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return TopicObject::read(self, static_cast<PyObject*>(nullptr), [&](const TopicCell& cell) -> PyObject* {
        const Topic& topic = cell.topic;
        static constexpr std::array<const char*, 1> names{"is_collect"};
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall({"Topic.last_closed_time", names, 1}, args, nargs, kwnames, values)) return nullptr;
        const auto is_collect = py::bool_argument(values[0], "is_collect");
        if (!is_collect) return nullptr;
        // Unlike the relative form, there is no interval check here, so the datasource call alone
        // decides what a topic without an interval gives.
        return optional_time(datasource::last_closed_time(topic, *is_collect));
    });
}

Py_hash_t topic_hash(PyObject* self) noexcept {
    return TopicObject::read(self, Py_hash_t{-1}, [](const TopicCell& cell) {
        // The hash is made once per topic value, and only reset (from __setstate__) clears it. The
        // -1 passed to read above is the failure result, which the interpreter takes as an error.
        if (!cell.hash) cell.hash = python_hash(cell.topic);
        return *cell.hash;
    });
}

PyObject* topic_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
        if (op == Py_NE) {
            // != is the negation of whatever == decides, including other types' answers.
            const int equal = PyObject_RichCompareBool(self, other, Py_EQ);
            if (equal < 0) return nullptr;
            return PyBool_FromLong(!equal);
        }
        // Ordering operators and non-Topic operands get NotImplemented, so Python tries the other
        // operand's comparison and, for ==, falls back to identity.
        if (op != Py_EQ || !is_topic(other)) Py_RETURN_NOTIMPLEMENTED;
        TopicObject* a = TopicObject::cast(self);
        TopicObject* b = TopicObject::cast(other);
        // Shared borrows of both cells are held for the whole comparison, because rendered() below
        // may fill either cell's text.
        const py::SharedBorrow borrow_a(a->borrow);
        if (!borrow_a.ok()) return nullptr;
        const py::SharedBorrow borrow_b(b->borrow);
        if (!borrow_b.ok()) return nullptr;
        // Equal topics have equal providers and equal endpoints with their queries, which is the
        // same as equal rendered text with providers of the same length.
        const TopicCell& cell_a = a->value;
        const TopicCell& cell_b = b->value;
        // Differing provider lengths settle the answer without rendering. Otherwise equal text
        // decides, and rendering here fills the same cached str that str() returns.
        if (cell_a.topic.provider.size() != cell_b.topic.provider.size()) Py_RETURN_FALSE;
        PyObject* text_a = cell_a.rendered();
        if (text_a == nullptr) return nullptr;
        PyObject* text_b = cell_b.rendered();
        if (text_b == nullptr) return nullptr;
        return PyUnicode_RichCompare(text_a, text_b, Py_EQ);
    });
}

PyObject* topic_copy(PyObject* self, PyObject*) noexcept {
    // The copy gets only the topic, not the cached dict, str or hash, and keeps self's type.
    return TopicObject::read(self, static_cast<PyObject*>(nullptr),
                             [&](const TopicCell& cell) { return TopicObject::create(Py_TYPE(self), TopicCell{cell.topic}); });
}

PyObject* topic_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // The memo argument is checked and then ignored: the shallow copy already gives a new cell
    // with its own Topic value, so it serves as the deep copy too.
    if (!parse_deepcopy_args("Topic.__deepcopy__", args, nargs, kwnames)) return nullptr;
    return topic_copy(self, nullptr);
}

PyObject* topic_getnewargs(PyObject*, PyObject*) noexcept {
    // Unpickling first calls Topic('', '', {}) with these, which construct accepts, and then
    // __setstate__ replaces that value with the parsed state.
    return py::guard<PyObject*>(nullptr, [] { return Py_BuildValue("(ss{})", "", ""); });
}

PyObject* topic_getstate(PyObject* self, PyObject*) noexcept {
    // The state is the rendered text, which __setstate__ parses back into the value.
    return TopicObject::read(self, static_cast<PyObject*>(nullptr),
                             [](const TopicCell& cell) { return new_pickle_state(cell.topic.to_string()); });
}

PyObject* topic_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // write takes the cell exclusively, since this is the only place that changes a topic in
    // place.
    return TopicObject::write(self, static_cast<PyObject*>(nullptr), [&](TopicCell& cell) -> PyObject* {
        static constexpr std::array<const char*, 1> names{"state"};
        std::array<PyObject*, 1> values{};
        if (!py::parse_fastcall({"Topic.__setstate__", names, 1}, args, nargs, kwnames, values)) return nullptr;
        const auto text = pickle_state_argument(values[0]);
        if (!text) return nullptr;
        auto parsed = Topic::parse(*text);
        // A state that does not parse raises and leaves the cell as it was.
        if (!parsed.ok()) {
            py::raise_error(PyExc_Exception, parsed.error());
            return nullptr;
        }
        cell.reset(std::move(parsed).value());
        Py_RETURN_NONE;
    });
}

PyObject* topic_str(PyObject* self) noexcept {
    return TopicObject::read(self, static_cast<PyObject*>(nullptr), [](const TopicCell& cell) -> PyObject* {
        PyObject* text = cell.rendered();
        // rendered() lends its str, so a new reference goes out; every str() of a topic then gives
        // the same object until __setstate__ runs.
        return text == nullptr ? nullptr : Py_NewRef(text);
    });
}
PyObject* topic_repr(PyObject* self) noexcept { return reader<to_repr>(self, nullptr); }

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"from_str", py::method_ptr(topic_from_str), kFastcall | METH_STATIC, "from_str(topic)\n--\n\n"},
    {"provider", reader<provider>, METH_NOARGS, "provider($self)\n--\n\n"},
    {"endpoint", reader<endpoint>, METH_NOARGS, "endpoint($self)\n--\n\n"},
    {"endpoint_with_query_params", reader<endpoint_with_query_params>, METH_NOARGS,
     "endpoint_with_query_params($self)\n--\n\n"},
    {"query_params", topic_query_params, METH_NOARGS, "query_params($self)\n--\n\n"},
    {"query_params_str", reader<query_params_str>, METH_NOARGS, "query_params_str($self)\n--\n\n"},
    {"interval", reader<interval>, METH_NOARGS, "interval($self)\n--\n\n"},
    {"last_closed_time_relative", py::method_ptr(topic_last_closed_time_relative), kFastcall,
     "last_closed_time_relative($self, timestamp, is_collect)\n--\n\n"},
    {"last_closed_time", py::method_ptr(topic_last_closed_time), kFastcall, "last_closed_time($self, is_collect)\n--\n\n"},
    {"delay_ms", reader<delay_ms>, METH_NOARGS, "delay_ms($self)\n--\n\n"},
    {"is_block", reader<is_block>, METH_NOARGS, "is_block($self)\n--\n\n"},
    {"__copy__", topic_copy, METH_NOARGS, kCopyDoc},
    {"__deepcopy__", py::method_ptr(topic_deepcopy), kFastcall, kDeepcopyDoc},
    {"__getnewargs__", topic_getnewargs, METH_NOARGS | METH_STATIC, kGetnewargsDoc},
    {"__getstate__", topic_getstate, METH_NOARGS, kGetstateDoc},
    {"__setstate__", py::method_ptr(topic_setstate), kFastcall, kSetstateDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Topic(provider, endpoint, query_params)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(topic_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(TopicObject::dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(topic_str)},
    {Py_tp_repr, reinterpret_cast<void*>(topic_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(topic_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(topic_richcompare)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE stops attributes from being set on the type, and without
// Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec kSpec = {
    "quorvex.Topic", sizeof(TopicObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

}  // namespace

PyTypeObject* topic_type() noexcept {
    static PyTypeObject* type = nullptr;
    return py::cached_type(type, kSpec, topic_vectorcall);
}

}  // namespace quorvex::python
