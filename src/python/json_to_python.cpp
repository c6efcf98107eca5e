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

namespace quorvex::python {
namespace {

// A str from UTF-8 that the reader has already validated. ASCII text is copied straight into a
// compact str, which is what the decoder would build after scanning it once more.
PyObject* new_str(std::string_view text, bool ascii) noexcept {
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (!ascii) return PyUnicode_DecodeUTF8(text.data(), size, "strict");
    PyObject* str = PyUnicode_New(size, 127);
    if (str != nullptr && size > 0) std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return str;
}

bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Messages of one stream repeat the same few keys, so the str objects of recent short keys are
// kept and handed out again: no allocation, and the hash each str caches once it has been a dict
// key is computed once. A direct-mapped table; a colliding key replaces the slot's occupant.
// Used only with the interpreter lock held.
class KeyCache {
public:
    /// A new reference to a str of `text`, or null with an exception set.
    PyObject* get(std::string_view text, bool ascii) noexcept {
        if (text.size() > kMaxKeySize || !registered()) return new_str(text, ascii);
        Slot& slot = slots_[hash(text) % slots_.size()];
        if (slot.key != nullptr && slot.size == text.size() && std::memcmp(slot.bytes.data(), text.data(), text.size()) == 0)
            return Py_NewRef(slot.key);
        PyObject* key = new_str(text, ascii);
        if (key == nullptr) return nullptr;
        Py_XDECREF(slot.key);
        slot.key = Py_NewRef(key);
        slot.size = static_cast<std::uint8_t>(text.size());
        std::memcpy(slot.bytes.data(), text.data(), text.size());
        return key;
    }

private:
    static constexpr std::size_t kMaxKeySize = 32;
    struct Slot {
        PyObject* key = nullptr;
        std::uint8_t size = 0;
        std::array<char, kMaxKeySize> bytes{};
    };

    static std::uint32_t hash(std::string_view text) noexcept {
        std::uint32_t h = 2166136261u;  // FNV-1a
        for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        return h;
    }

    // The cached objects belong to the interpreter: once it has been finalized they are
    // forgotten (not released: the interpreter is gone), so that an interpreter initialized
    // again in the same process starts with an empty cache.
    bool registered() noexcept {
        if (!registered_) registered_ = Py_AtExit(&forget_all) == 0;
        return registered_;
    }
    static void forget_all() noexcept;

    std::array<Slot, 256> slots_{};
    bool registered_ = false;
};

KeyCache key_cache;

void KeyCache::forget_all() noexcept {
    key_cache.slots_.fill(Slot{});
    key_cache.registered_ = false;
}

// The stacks of a conversion, kept from one call to the next on each thread so that a message
// costs no allocation for them. A conversion that starts while another runs on the same thread
// (a finalizer run by the garbage collector during an allocation) finds them taken and uses
// fresh ones.
struct Stacks {
    struct Frame {
        std::size_t first_value;
        std::size_t first_key;
    };
    struct Key {
        PyObject* object;
        std::string_view text;  ///< valid until the reader returns
    };
    std::vector<PyObject*> values;
    std::vector<Key> keys;
    std::vector<Frame> frames;
    std::vector<std::uint32_t> order;
};

thread_local Stacks spare_stacks;

// Builds Python objects as the reader reports values: finished values wait on a stack until
// their array or object closes; an object's members go into a dict in the byte order of their
// keys. Every reference on the stacks is owned and released if the conversion stops early.
class PythonBuilder {
public:
    PythonBuilder() noexcept : stacks_(std::move(spare_stacks)) {}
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

    bool null() { return push(Py_NewRef(Py_None)); }
    bool boolean(bool flag) { return push(Py_NewRef(flag ? Py_True : Py_False)); }
    bool unsigned_integer(std::uint64_t number) { return push(PyLong_FromUnsignedLongLong(number)); }
    bool signed_integer(std::int64_t number) { return push(PyLong_FromLongLong(number)); }
    bool floating(double number) { return push(PyFloat_FromDouble(number)); }
    bool string(std::string_view text, bool ascii) { return push(new_str(text, ascii)); }

    bool begin_array() { return open(); }
    bool begin_object() { return open(); }
    bool key(std::string_view text, bool ascii) {
        stacks_.keys.reserve(stacks_.keys.size() + 1);  // may throw, so before the key exists
        PyObject* object = key_cache.get(text, ascii);
        if (object == nullptr) return false;
        stacks_.keys.push_back({object, text});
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
        sort_members(keys, count);
        PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
        if (dict == nullptr) return false;
        // Duplicate keys sit next to each other in input order: the last one's value replaces
        // the earlier ones' in the place of the first, which is the sorted place either way.
        for (const std::uint32_t i : stacks_.order) {
            if (PyDict_SetItem(dict, keys[i].object, values[i]) < 0) {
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
    bool open() {
        stacks_.frames.push_back({stacks_.values.size(), stacks_.keys.size()});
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
    // their input order. Objects are small: insertion sort, unless one is not.
    void sort_members(const Stacks::Key* keys, std::size_t count) {
        auto& order = stacks_.order;
        order.resize(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
        const auto before = [keys](std::uint32_t a, std::uint32_t b) { return keys[a].text < keys[b].text; };
        if (count > 32) {
            std::stable_sort(order.begin(), order.end(), before);
            return;
        }
        for (std::size_t i = 1; i < count; ++i) {
            const std::uint32_t moving = order[i];
            std::size_t j = i;
            for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = moving;
        }
    }

    Stacks stacks_;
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
        PyObject* key = key_cache.get(member.key, is_ascii(member.key));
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
    try {
        PythonBuilder builder;
        const json::ReadOutcome outcome = json::read(bytes, builder);
        switch (outcome.status) {
            case json::ReadStatus::ok: return {builder.take_root(), std::nullopt};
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
