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

// The first eight bytes of a text as a big-endian number, zero-padded: comparing prefixes
// compares texts byte-wise as far as the first eight bytes go.
std::uint64_t prefix_of(std::string_view text) noexcept {
    std::uint64_t prefix = 0;
    const std::size_t size = std::min<std::size_t>(text.size(), 8);
    for (std::size_t i = 0; i < size; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
    return prefix;
}

// A key with its prefix, so that most comparisons of keys need no memcmp.
struct KeyText {
    std::string_view text;
    std::uint64_t prefix = 0;

    KeyText() noexcept = default;
    explicit KeyText(std::string_view t) noexcept : text(t), prefix(prefix_of(t)) {}

    bool operator==(const KeyText& other) const noexcept {
        return prefix == other.prefix && text.size() == other.text.size() &&
               (text.size() <= 8 || std::memcmp(text.data() + 8, other.text.data() + 8, text.size() - 8) == 0);
    }
    /// Byte-wise order (a proper prefix first).
    bool operator<(const KeyText& other) const noexcept {
        if (prefix != other.prefix) return prefix < other.prefix;
        if (text.size() <= 8 || other.text.size() <= 8) return text.size() < other.text.size();
        return text.substr(8) < other.text.substr(8);
    }
};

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
    PyObject* get(const KeyText& key, bool ascii) noexcept {
        if (key.text.size() > kMaxKeySize || !registered()) return new_str(key.text, ascii);
        // Two places per key: a key whose first place is taken by another goes to the second, so
        // two hot keys that collide do not evict each other on every message.
        const std::size_t first = hash(key) % slots_.size();
        Slot* const places[2] = {&slots_[first], &slots_[first ^ 1]};
        for (Slot* slot : places)
            if (slot->holds(key)) return Py_NewRef(slot->object);
        PyObject* object = new_str(key.text, ascii);
        if (object == nullptr) return nullptr;
        Slot& slot = places[0]->object == nullptr || places[1]->object != nullptr ? *places[0] : *places[1];
        Py_XDECREF(slot.object);
        slot.object = Py_NewRef(object);
        slot.prefix = key.prefix;
        slot.size = static_cast<std::uint8_t>(key.text.size());
        std::memcpy(slot.bytes.data(), key.text.data(), key.text.size());
        return object;
    }

private:
    static constexpr std::size_t kMaxKeySize = 32;
    struct Slot {
        PyObject* object = nullptr;
        std::uint64_t prefix = 0;
        std::uint8_t size = 0;
        std::array<char, kMaxKeySize> bytes{};

        bool holds(const KeyText& key) const noexcept {
            return object != nullptr && prefix == key.prefix && size == key.text.size() &&
                   (size <= 8 || std::memcmp(bytes.data() + 8, key.text.data() + 8, size - 8u) == 0);
        }
    };

    // Every byte of the key must reach the slot index, even for one-letter keys: a full mix.
    static std::uint64_t hash(const KeyText& key) noexcept {
        std::uint64_t h = key.prefix ^ (key.text.size() * 0x9E3779B97F4A7C15u);
        if (key.text.size() > 8) h ^= prefix_of(key.text.substr(key.text.size() - 8)) * 0xC2B2AE3D27D4EB4Fu;
        h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDu;
        h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53u;
        return h ^ (h >> 33);
    }

    // The cached objects belong to the interpreter: once it has been finalized they are
    // forgotten (not released: the interpreter is gone), so that an interpreter initialized
    // again in the same process starts with an empty cache.
    bool registered() noexcept {
        if (!registered_) registered_ = Py_AtExit(&forget_all) == 0;
        return registered_;
    }
    static void forget_all() noexcept;

    std::array<Slot, 1024> slots_{};
    bool registered_ = false;
};

KeyCache key_cache;

void KeyCache::forget_all() noexcept {
    key_cache.slots_.fill(Slot{});
    key_cache.registered_ = false;
}

// The stacks of a conversion, kept from one call to the next so that a message costs no
// allocation for them (guarded by the interpreter lock, like the key cache). A conversion that
// starts while another runs (a finalizer run by the garbage collector during an allocation)
// finds them taken and uses fresh ones.
struct Stacks {
    struct Frame {
        std::size_t first_value;
        std::size_t first_key;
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
};

Stacks spare_stacks;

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
        const KeyText key_text(text);
        PyObject* object = key_cache.get(key_text, ascii);
        if (object == nullptr) return false;
        stacks_.keys.push_back({object, key_text});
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
        PyObject* key = key_cache.get(KeyText(member.key), is_ascii(member.key));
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
