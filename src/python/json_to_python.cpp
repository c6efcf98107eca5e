#include "python/json_to_python.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "python/bind/errors.hpp"
#include "python/dict_shape.hpp"
#include "python/json_key_cache.hpp"
#include "python/json_pattern.hpp"
#include "python/json_str.hpp"

namespace quorvex::python {
namespace {

// The stacks of a conversion, kept from one call to the next so that a message costs no
// allocation for them (guarded by the interpreter lock, like the key cache). A conversion that
// starts while another runs (a finalizer run by the garbage collector during an allocation)
// finds them taken and uses fresh ones.
struct Stacks {
    struct Frame {
        std::size_t first_value;
        std::size_t first_key;
        std::uint64_t key_ordinals = 0;  ///< of an object's keys, while all are predictable
        bool keys_repeated = true;       ///< every key was the previous message's at its ordinal
        bool keys_predictable = true;    ///< every key's ordinal is below kPredictedKeys
    };
    struct Key {
        PyObject* object;
        KeyText text;  ///< a view valid until the reader returns
    };
    std::vector<PyObject*> values;
    std::vector<Key> keys;
    std::vector<Frame> frames;
    struct SortEntry {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<SortEntry> order;
    std::vector<std::uint8_t> indices;
};

Stacks spare_stacks;

// Builds Python objects as the reader reports values: finished values wait on a stack until
// their array or object closes; an object's members go into a dict in the byte order of their
// keys. Every reference on the stacks is owned and released if the conversion stops early.
class PythonBuilder {
public:
    PythonBuilder() noexcept : stacks_(std::move(spare_stacks)), cache_(key_cache()) {
        cache_.begin_message();
        message_ = cache_.message();
    }
    ~PythonBuilder() {
        for (PyObject* value : stacks_.values) Py_DECREF(value);
        for (const auto& key : stacks_.keys) Py_DECREF(key.object);
        Py_XDECREF(root_);
        stacks_.values.clear();
        stacks_.keys.clear();
        stacks_.frames.clear();
        spare_stacks = std::move(stacks_);
    }
    PythonBuilder(const PythonBuilder&) = delete;
    PythonBuilder& operator=(const PythonBuilder&) = delete;

    bool null() {
        value_ordinal_ = kNoOrdinal;
        return push(Py_NewRef(Py_None));
    }
    bool boolean(bool flag) {
        value_ordinal_ = kNoOrdinal;
        return push(Py_NewRef(flag ? Py_True : Py_False));
    }
    // A member's scalar value may be the one the previous message had under the key of the same
    // ordinal; the cache compares and hands that one out again.
    bool unsigned_integer(std::uint64_t number) { return push(cache_.value_unsigned(take_value_ordinal(), number)); }
    bool signed_integer(std::int64_t number) { return push(cache_.value_signed(take_value_ordinal(), number)); }
    bool floating(double number) { return push(cache_.value_float(take_value_ordinal(), number)); }
    bool string(std::string_view text, bool ascii) { return push(cache_.value_str(take_value_ordinal(), text, ascii)); }

    bool begin_array() {
        value_ordinal_ = kNoOrdinal;
        return open();
    }
    bool begin_object() {
        value_ordinal_ = kNoOrdinal;
        return open();
    }
    bool key(std::string_view text, bool ascii) {
        stacks_.keys.reserve(stacks_.keys.size() + 1);  // may throw, so before the key exists
        const KeyText key_text(text);
        const std::size_t ordinal = cache_.next_ordinal();
        const KeyCache::Lookup found = cache_.next_key(key_text, ascii);
        if (found.object == nullptr) return false;
        stacks_.keys.push_back({found.object, key_text});
        Stacks::Frame& frame = stacks_.frames.back();
        frame.keys_repeated = frame.keys_repeated && found.repeated && uninterrupted();
        if (ordinal < KeyCache::kPredictedKeys)
            frame.key_ordinals |= std::uint64_t{1} << ordinal;
        else
            frame.keys_predictable = false;
        value_ordinal_ = ordinal;
        return true;
    }

    bool end_array() {
        const Stacks::Frame frame = close();
        const std::size_t count = stacks_.values.size() - frame.first_value;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
        if (list == nullptr) return false;
        for (std::size_t i = 0; i < count; ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stacks_.values[frame.first_value + i]);
        stacks_.values.resize(frame.first_value);  // the list owns them now
        return push(list);
    }

    bool end_object() {
        const Stacks::Frame frame = close();
        const std::size_t count = stacks_.values.size() - frame.first_value;
        const Stacks::Key* keys = stacks_.keys.data() + frame.first_key;
        PyObject* const* values = stacks_.values.data() + frame.first_value;
        const bool remembered = order_members(frame, keys, count);
        if (remembered) {
            PyObject* dict = dict_of_shape(frame.key_ordinals, keys, values, count);
            if (dict != nullptr) {
                // The dict owns the values now.
                for (std::size_t i = 0; i < count; ++i) Py_DECREF(keys[i].object);
                stacks_.keys.resize(frame.first_key);
                stacks_.values.resize(frame.first_value);
                return push(dict);
            }
            if (PyErr_Occurred()) return false;
        }
        PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
        if (dict == nullptr) return false;
        // Duplicate keys sit next to each other in input order: the last one's value replaces
        // the earlier ones' in the place of the first, which is the sorted place either way.
        for (const auto& entry : stacks_.order) {
            if (PyDict_SetItem(dict, keys[entry.index].object, values[entry.index]) < 0) {
                Py_DECREF(dict);
                return false;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            Py_DECREF(keys[i].object);
            Py_DECREF(values[i]);
        }
        stacks_.keys.resize(frame.first_key);
        stacks_.values.resize(frame.first_value);
        return push(dict);
    }

    PyObject* take_root() noexcept { return std::exchange(root_, nullptr); }

private:
    static constexpr std::size_t kNoOrdinal = SIZE_MAX;

    // The ordinal of the key whose value comes next, once: an array's items have none.
    std::size_t take_value_ordinal() noexcept {
        const std::size_t ordinal = uninterrupted() ? value_ordinal_ : kNoOrdinal;
        value_ordinal_ = kNoOrdinal;
        return ordinal;
    }

    bool open() {
        stacks_.frames.push_back({.first_value = stacks_.values.size(), .first_key = stacks_.keys.size()});
        return true;
    }
    Stacks::Frame close() noexcept {
        const Stacks::Frame frame = stacks_.frames.back();
        stacks_.frames.pop_back();
        return frame;
    }

    bool push(PyObject* object) {
        if (object == nullptr) return false;
        if (stacks_.frames.empty()) {
            root_ = object;
            return true;
        }
        try {
            stacks_.values.push_back(object);
        } catch (const std::bad_alloc&) {
            Py_DECREF(object);
            throw;
        }
        return true;
    }

    // Fills `order` with the member indices in ascending byte order of the keys; equal keys keep
    // their input order. Objects are small: insertion sort, unless one is not. True when the
    // order is the one the previous message's object with the same keys had.
    bool order_members(const Stacks::Frame& frame, const Stacks::Key* keys, std::size_t count) {
        auto& order = stacks_.order;
        order.resize(count);
        const bool predictable = frame.keys_predictable && count <= KeyCache::kMaxRememberedOrder && uninterrupted();
        if (predictable && frame.keys_repeated) {
            const auto remembered = cache_.remembered_order(frame.key_ordinals);
            if (remembered.size() == count) {
                for (std::size_t i = 0; i < count; ++i) order[i].index = remembered[i];
                return true;
            }
        }
        sort_members(keys, count);
        if (predictable) {
            auto& indices = stacks_.indices;
            indices.resize(count);
            for (std::size_t i = 0; i < count; ++i) indices[i] = static_cast<std::uint8_t>(order[i].index);
            cache_.remember_order(frame.key_ordinals, indices);
        }
        return false;
    }

    // The dict of an object whose keys and order repeat the previous message's, copied from the
    // model kept with that order (made now if there is none yet). Null without an exception when
    // there is no model for these keys; the values stay on the stack then.
    PyObject* dict_of_shape(std::uint64_t ordinals, const Stacks::Key* keys, PyObject* const* values,
                            std::size_t count) {
        std::array<PyObject*, KeyCache::kMaxRememberedOrder> ordered_keys;
        std::array<PyObject*, KeyCache::kMaxRememberedOrder> ordered_values;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t index = stacks_.order[i].index;
            ordered_keys[i] = keys[index].object;
            ordered_values[i] = values[index];
        }
        PyObject* shape = cache_.remembered_shape(ordinals);
        if (shape == Py_None) return nullptr;
        if (shape == nullptr) {
            shape = new_dict_shape(ordered_keys.data(), count);
            if (shape == nullptr && PyErr_Occurred()) return nullptr;
            // Only while the order is still this conversion's (an allocation may run another).
            if (!uninterrupted()) {
                Py_XDECREF(shape);
                return nullptr;
            }
            cache_.remember_shape(ordinals, shape == nullptr ? Py_NewRef(Py_None) : Py_NewRef(shape));
            if (shape == nullptr) return nullptr;
        } else {
            Py_INCREF(shape);  // the cache may drop it while the copy allocates
        }
        PyObject* dict = dict_from_shape(shape, ordered_keys.data(), ordered_values.data(), count);
        Py_DECREF(shape);
        return dict;
    }

    void sort_members(const Stacks::Key* keys, std::size_t count) {
        auto& order = stacks_.order;
        for (std::size_t i = 0; i < count; ++i) order[i] = {keys[i].text.prefix, static_cast<std::uint32_t>(i)};
        // Prefixes decide almost every comparison; only keys sharing eight bytes need the texts.
        const auto before = [keys](const Stacks::SortEntry& a, const Stacks::SortEntry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return keys[a.index].text < keys[b.index].text;
        };
        if (count > 32) {
            std::stable_sort(order.begin(), order.end(), before);
            return;
        }
        for (std::size_t i = 1; i < count; ++i) {
            const Stacks::SortEntry moving = order[i];
            std::size_t j = i;
            for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = moving;
        }
    }

    // Whether no other conversion has run since this one started (one can, from a finalizer
    // that the garbage collector runs during an allocation). Once one has, the key numbering is
    // no longer this conversion's own, and the shortcuts that rely on it are off.
    bool uninterrupted() const noexcept { return cache_.message() == message_; }

    Stacks stacks_;
    KeyCache& cache_;
    std::uint64_t message_ = 0;
    std::size_t value_ordinal_ = kNoOrdinal;
    PyObject* root_ = nullptr;
};

// `depth` counts the arrays and objects around the value.
PyObject* value_to_python(const json::Value& value, std::size_t depth);

// A tree from the parser is never deeper than the limit; one built by hand is refused beyond it,
// as the reader refuses such text, rather than recursing without bound.
bool within_depth_limit(std::size_t depth) noexcept {
    if (depth < json::kMaxDepth) return true;
    py::raise_error(PyExc_ValueError, json::describe(json::ParseError::Kind::DepthLimitExceeded));
    return false;
}

PyObject* array_to_python(const json::Array& items, std::size_t depth) {
    if (!within_depth_limit(depth)) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = value_to_python(items[i], depth + 1);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* object_to_python(const json::Object& members, std::size_t depth) {
    if (!within_depth_limit(depth)) return nullptr;
    PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(members.size()));
    if (dict == nullptr) return nullptr;
    for (const auto& member : members) {
        PyObject* key = key_cache().key(KeyText(member.key), is_ascii(member.key));
        PyObject* item = key == nullptr ? nullptr : value_to_python(member.value, depth + 1);
        const bool stored = item != nullptr && PyDict_SetItem(dict, key, item) == 0;
        Py_XDECREF(key);
        Py_XDECREF(item);
        if (!stored) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

PyObject* value_to_python(const json::Value& value, std::size_t depth) {
    return std::visit(
        [depth](const auto& held) -> PyObject* {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, json::Null>) return Py_NewRef(Py_None);
            else if constexpr (std::is_same_v<T, bool>) return Py_NewRef(held ? Py_True : Py_False);
            else if constexpr (std::is_same_v<T, std::uint64_t>) return PyLong_FromUnsignedLongLong(held);
            else if constexpr (std::is_same_v<T, std::int64_t>) return PyLong_FromLongLong(held);
            else if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(held);
            else if constexpr (std::is_same_v<T, std::string>) return new_str(held, is_ascii(held));
            else if constexpr (std::is_same_v<T, json::Array>) return array_to_python(held, depth);
            else return object_to_python(held, depth);
        },
        value.data);
}

}  // namespace

PyObject* json_value_to_python(const json::Value& value) noexcept {
    try {
        return value_to_python(value, 0);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

JsonConversion json_bytes_to_python(std::string_view bytes) noexcept {
    const PatternConversion by_pattern = convert_by_pattern(bytes);
    if (by_pattern.outcome == PatternOutcome::converted) return {by_pattern.object, std::nullopt};
    if (by_pattern.outcome == PatternOutcome::failed) return {nullptr, std::nullopt};
    try {
        PythonBuilder builder;
        const json::ReadOutcome outcome = json::read(bytes, builder);
        switch (outcome.status) {
            case json::ReadStatus::ok: {
                PyObject* root = builder.take_root();
                learn_pattern(bytes);
                return {root, std::nullopt};
            }
            case json::ReadStatus::invalid: return {nullptr, outcome.error};
            case json::ReadStatus::stopped: return {nullptr, std::nullopt};
        }
        return {nullptr, std::nullopt};
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return {nullptr, std::nullopt};
    }
}

PyObject* json_bytes_to_python_or_raise(std::string_view bytes) noexcept {
    JsonConversion conversion = json_bytes_to_python(bytes);
    if (conversion.error) py::raise_error(PyExc_ValueError, conversion.error->to_string());
    return conversion.object;
}

}  // namespace quorvex::python
