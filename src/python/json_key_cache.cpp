#include "python/json_key_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "python/json_str.hpp"

namespace quorvex::python {

bool KeyText::operator==(const KeyText& other) const noexcept { return same_text(prefix, text, other.prefix, other.text); }

bool KeyText::operator<(const KeyText& other) const noexcept {
    if (prefix != other.prefix) return prefix < other.prefix;
    if (text.size() <= 8 || other.text.size() <= 8) return text.size() < other.text.size();
    return text.substr(8) < other.text.substr(8);
}

void KeyCache::begin_message() noexcept {
    ++message_;
    next_ordinal_ = 0;
    enabled_ = usable();
}

KeyCache::Lookup KeyCache::next_key_found_elsewhere(const KeyText& key, bool ascii, std::size_t ordinal) noexcept {
    if (key.text.size() > kMaxKeySize || !enabled_) return {new_str(key.text, ascii), false};
    Slot* const slot = find_or_insert(key, ascii);
    if (slot == nullptr) return {nullptr, false};
    if (ordinal < recent_.size()) recent_[ordinal] = {slot, slot->generation, message_};
    return {Py_NewRef(slot->object), false};
}

PyObject* KeyCache::key(const KeyText& key, bool ascii) noexcept {
    if (key.text.size() > kMaxKeySize || !usable()) return new_str(key.text, ascii);
    Slot* const slot = find_or_insert(key, ascii);
    return slot == nullptr ? nullptr : Py_NewRef(slot->object);
}

KeyCache::Order& KeyCache::order_slot(std::uint64_t ordinals) noexcept {
    return orders_[static_cast<std::size_t>(std::countr_zero(ordinals)) % orders_.size()];
}

std::span<const std::uint8_t> KeyCache::remembered_order(std::uint64_t ordinals) noexcept {
    Order& order = order_slot(ordinals);
    if (ordinals == 0 || order.ordinals != ordinals || order.message + 1 != message_) return {};
    order.message = message_;  // the keys are the same, so the order holds for the next message too
    return {order.indices.data(), static_cast<std::size_t>(std::popcount(ordinals))};
}

void KeyCache::remember_order(std::uint64_t ordinals, std::span<const std::uint8_t> indices) noexcept {
    // Orders are only ever used with keys from this cache, so an interpreter that may not use it
    // keeps none (nor touches the other one's models).
    if (ordinals == 0 || indices.size() > kMaxRememberedOrder || !enabled_) return;
    Order& order = order_slot(ordinals);
    order.message = message_;
    order.ordinals = ordinals;
    std::copy(indices.begin(), indices.end(), order.indices.begin());
    Py_CLEAR(order.shape);
}

PyObject* KeyCache::remembered_shape(std::uint64_t ordinals) noexcept {
    const Order& order = order_slot(ordinals);
    return order.ordinals == ordinals && order.message == message_ ? order.shape : nullptr;
}

void KeyCache::remember_shape(std::uint64_t ordinals, PyObject* shape) noexcept {
    Order& order = order_slot(ordinals);
    if (order.ordinals != ordinals || order.message != message_ || !enabled_) {
        Py_DECREF(shape);
        return;
    }
    Py_XSETREF(order.shape, shape);
}

PyObject* KeyCache::recent_value(std::size_t ordinal, RecentValue::Kind kind, std::uint64_t bits, std::string_view text) noexcept {
    if (ordinal >= values_.size() || !enabled_) return nullptr;
    const RecentValue& value = values_[ordinal];
    // A number has no text: its bits alone decide.
    if (value.kind != kind || !same_text(value.bits, {value.bytes.data(), value.size}, bits, text)) return nullptr;
    return Py_NewRef(value.object);
}

PyObject* KeyCache::remember_value(std::size_t ordinal, PyObject* object, RecentValue::Kind kind, std::uint64_t bits,
                                   std::string_view text) noexcept {
    if (object == nullptr || ordinal >= values_.size() || !enabled_) return object;
    RecentValue& value = values_[ordinal];
    value.kind = kind;
    value.bits = bits;
    value.size = static_cast<std::uint8_t>(text.size());
    if (!text.empty()) std::memcpy(value.bytes.data(), text.data(), text.size());  // a number has no text
    Py_XSETREF(value.object, Py_NewRef(object));
    return object;
}

PyObject* KeyCache::value_str(std::size_t ordinal, std::string_view text, bool ascii) noexcept {
    if (ordinal >= values_.size() || text.size() > kMaxValueSize) return new_str(text, ascii);
    const std::uint64_t prefix = prefix_of(text);
    if (PyObject* same = recent_value(ordinal, RecentValue::Kind::str, prefix, text)) return same;
    return remember_value(ordinal, new_str(text, ascii), RecentValue::Kind::str, prefix, text);
}

PyObject* KeyCache::value_unsigned(std::size_t ordinal, std::uint64_t number) noexcept {
    if (PyObject* same = recent_value(ordinal, RecentValue::Kind::unsigned_int, number, {})) return same;
    return remember_value(ordinal, PyLong_FromUnsignedLongLong(number), RecentValue::Kind::unsigned_int, number, {});
}

PyObject* KeyCache::value_signed(std::size_t ordinal, std::int64_t number) noexcept {
    const auto bits = static_cast<std::uint64_t>(number);
    if (PyObject* same = recent_value(ordinal, RecentValue::Kind::signed_int, bits, {})) return same;
    return remember_value(ordinal, PyLong_FromLongLong(number), RecentValue::Kind::signed_int, bits, {});
}

PyObject* KeyCache::value_float(std::size_t ordinal, double number) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(number);  // -0.0 and 0.0 stay apart
    if (PyObject* same = recent_value(ordinal, RecentValue::Kind::floating, bits, {})) return same;
    return remember_value(ordinal, PyFloat_FromDouble(number), RecentValue::Kind::floating, bits, {});
}

KeyCache::Slot* KeyCache::find_or_insert(const KeyText& key, bool ascii) noexcept {
    // Multiplicative hashing: the top bits of the product depend on every byte of the key.
    std::uint64_t mixed = key.prefix ^ key.text.size();
    if (key.text.size() > 8) mixed ^= std::rotl(prefix_of(key.text.substr(key.text.size() - 8)), 29);
    const std::size_t first = static_cast<std::size_t>((mixed * 0x9E3779B97F4A7C15u) >> 54);
    static_assert(std::tuple_size_v<decltype(slots_)> == std::size_t{1} << 10);
    // Two places per key: a key whose first place is taken by another goes to the second, so two
    // hot keys that collide do not evict each other on every message.
    Slot* const places[2] = {&slots_[first], &slots_[first ^ 1]};
    for (Slot* slot : places)
        if (slot->holds(key)) return slot;
    PyObject* object = new_str(key.text, ascii);
    if (object == nullptr) return nullptr;
    Slot& slot = places[0]->object == nullptr || places[1]->object != nullptr ? *places[0] : *places[1];
    Py_XDECREF(slot.object);
    slot.object = object;
    slot.prefix = key.prefix;
    ++slot.generation;
    slot.size = static_cast<std::uint8_t>(key.text.size());
    std::memcpy(slot.bytes.data(), key.text.data(), key.text.size());
    return &slot;
}

// The cached objects belong to the interpreter that made them: no other may use them, and once
// the runtime has been finalized they are forgotten (not released: the interpreter is gone), so
// that an interpreter initialized again in the same process starts with an empty cache.
bool KeyCache::usable() noexcept {
    if (!registered_) registered_ = Py_AtExit(&forget_all) == 0;
    if (!registered_) return false;
    // By id: an interpreter made after another is gone may have its address, never its id.
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id_ < 0) interpreter_id_ = current;
    return current >= 0 && interpreter_id_ == current;
}

void KeyCache::forget_all() noexcept {
    KeyCache& cache = key_cache();
    cache.slots_.fill(Slot{});
    cache.recent_.fill(Recent{});
    cache.orders_.fill(Order{});
    cache.values_.fill(RecentValue{});
    cache.enabled_ = false;
    cache.registered_ = false;
    cache.interpreter_id_ = -1;
}

KeyCache& key_cache() noexcept {
    static KeyCache cache;
    return cache;
}

}  // namespace quorvex::python
