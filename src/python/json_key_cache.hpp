#pragma once

// The str objects of JSON object keys, kept from one message to the next. The messages of one
// stream repeat the same few keys in the same order, so:
// - a key's str is handed out again instead of built (no allocation, and the hash a str caches
//   after its first use as a dict key is computed once);
// - a key is first looked for where the previous message had its key of the same ordinal, which
//   spares the hash lookup;
// - an object whose keys all repeat the previous message's keys at the same ordinals reuses the
//   order in which the previous message's object was sorted;
// - a short str, an int or a float that a key of the first ordinals holds is handed out again when
//   the previous value at that ordinal was the same (a stream's symbol, type, interval, flags).
//
// One process-wide cache, used only with the interpreter lock held, and only by the interpreter
// that first used it (str objects must not cross interpreters; others get fresh ones). A
// conversion that starts inside another (a finalizer run by the garbage collector) simply starts
// a new message: every shortcut is checked against what the cache recorded, never assumed.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace quorvex::python {

/// The first eight bytes of a text as a big-endian number, zero-padded: comparing prefixes
/// compares texts byte-wise as far as their first eight bytes go.
inline std::uint64_t prefix_of(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Read as a little-endian number, then byte-swapped; short texts in overlapping loads.
    std::uint64_t word = 0;
    if (size >= 8) {
        std::memcpy(&word, bytes, 8);
    } else if (size >= 4) {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, bytes, 4);
        std::memcpy(&tail, bytes + size - 4, 4);
        word = head | std::uint64_t{tail} << (8 * (size - 4));
    } else if (size > 0) {
        word = std::uint64_t{bytes[0]} | std::uint64_t{bytes[size / 2]} << (8 * (size / 2)) | std::uint64_t{bytes[size - 1]} << (8 * (size - 1));
    }
    return __builtin_bswap64(word);
}

/// Whether two texts are the same, given their prefixes (prefix_of): only the bytes past the
/// eighth are compared again.
inline bool same_text(std::uint64_t prefix, std::string_view text, std::uint64_t other_prefix,
                      std::string_view other) noexcept {
    return prefix == other_prefix && text.size() == other.size() &&
           (text.size() <= 8 || std::memcmp(text.data() + 8, other.data() + 8, text.size() - 8) == 0);
}

/// A key's UTF-8 text with its prefix, so that most comparisons need no memcmp.
struct KeyText {
    std::string_view text;
    std::uint64_t prefix = 0;

    KeyText() noexcept = default;
    explicit KeyText(std::string_view t) noexcept : text(t), prefix(prefix_of(t)) {}

    bool operator==(const KeyText& other) const noexcept;
    /// Byte-wise order of the texts (a proper prefix first).
    bool operator<(const KeyText& other) const noexcept;
};

class KeyCache {
public:
    static constexpr std::size_t kMaxKeySize = 32;
    /// Objects with more keys than this are sorted every time.
    static constexpr std::size_t kMaxRememberedOrder = 32;

    /// Starts a message: its keys are numbered from 0.
    void begin_message() noexcept;
    /// Counts messages; a conversion that sees it change was interrupted by another conversion
    /// and must not rely on `repeated` or remembered orders any more.
    std::uint64_t message() const noexcept { return message_; }
    /// Whether this interpreter may use the cache (and the objects made for it) now.
    bool usable() noexcept;
    /// The ordinal that the next key of the message gets.
    std::size_t next_ordinal() const noexcept { return next_ordinal_; }

    struct Lookup {
        PyObject* object;  ///< a new reference; null with an exception set
        bool repeated;     ///< the previous message had the same key at the same ordinal
    };
    /// The str of the message's next key.
    Lookup next_key(const KeyText& key, bool ascii) noexcept {
        const std::size_t ordinal = next_ordinal_++;
        // The slot where this ordinal's key was found last time, if it still holds the same key.
        if (ordinal < recent_.size() && enabled_) {
            Recent& recent = recent_[ordinal];
            if (recent.slot != nullptr && recent.generation == recent.slot->generation && recent.slot->holds(key)) {
                const bool repeated = recent.message + 1 == message_;
                recent.message = message_;
                return {Py_NewRef(recent.slot->object), repeated};
            }
        }
        return next_key_found_elsewhere(key, ascii, ordinal);
    }
    /// The str of a key outside any message's numbering.
    PyObject* key(const KeyText& key, bool ascii) noexcept;

    /// Keys up to this ordinal are looked for where the previous message had them.
    static constexpr std::size_t kPredictedKeys = 64;

    /// The member order of an object whose keys all repeated, at the ordinals set in `ordinals`
    /// (all below kPredictedKeys), if the previous message sorted an object with keys at the same
    /// ordinals (so with the same keys in the same order); else empty.
    std::span<const std::uint8_t> remembered_order(std::uint64_t ordinals) noexcept;
    /// Records the order of an object with keys at the ordinals set in `ordinals`.
    void remember_order(std::uint64_t ordinals, std::span<const std::uint8_t> order) noexcept;

    /// The value of the key of `ordinal`: the one the previous value at that ordinal was, when it
    /// was the same (compared by content, so never a wrong one); else a new one, remembered. An
    /// ordinal from kPredictedKeys on (SIZE_MAX: no key, as for an array's items) always gets a new
    /// one. New references; null with an exception set.
    PyObject* value_str(std::size_t ordinal, std::string_view text, bool ascii) noexcept;
    PyObject* value_unsigned(std::size_t ordinal, std::uint64_t number) noexcept;
    PyObject* value_signed(std::size_t ordinal, std::int64_t number) noexcept;
    PyObject* value_float(std::size_t ordinal, double number) noexcept;
    /// Values longer than this are always built.
    static constexpr std::size_t kMaxValueSize = 24;

    /// The model dict (see dict_shape.hpp) kept with the order that remembered_order() has just
    /// returned for `ordinals`: null when none was made yet, None when none can be made.
    PyObject* remembered_shape(std::uint64_t ordinals) noexcept;
    /// Keeps `shape` (a new reference, or None) with that order, until the order is replaced.
    void remember_shape(std::uint64_t ordinals, PyObject* shape) noexcept;

private:
    struct Slot {
        PyObject* object = nullptr;
        std::uint64_t prefix = 0;
        std::uint32_t generation = 0;  ///< counts the keys this slot has held
        std::uint8_t size = 0;
        std::array<char, kMaxKeySize> bytes{};

        bool holds(const KeyText& key) const noexcept {
            return object != nullptr && same_text(prefix, {bytes.data(), size}, key.prefix, key.text);
        }
    };
    /// Where the key of one ordinal was found, in which message.
    struct Recent {
        Slot* slot = nullptr;
        std::uint32_t generation = 0;
        std::uint64_t message = 0;
    };
    struct Order {
        std::uint64_t message = 0;
        std::uint64_t ordinals = 0;
        std::array<std::uint8_t, kMaxRememberedOrder> indices{};
        PyObject* shape = nullptr;  ///< owned
    };

    /// The value last seen at one ordinal.
    struct RecentValue {
        enum class Kind : std::uint8_t { none, str, unsigned_int, signed_int, floating };
        PyObject* object = nullptr;  ///< owned
        Kind kind = Kind::none;
        std::uint8_t size = 0;     ///< of a str's text (0 for a number)
        std::uint64_t bits = 0;    ///< a str's prefix, or the number's bits
        std::array<char, kMaxValueSize> bytes{};  ///< a str's text
    };

    Order& order_slot(std::uint64_t ordinals) noexcept;
    /// The remembered value of `ordinal` if it is of `kind` with `bits` (and, for a str, `text`).
    PyObject* recent_value(std::size_t ordinal, RecentValue::Kind kind, std::uint64_t bits, std::string_view text) noexcept;
    /// Remembers `object` (a new reference, returned) as the value of `ordinal`.
    PyObject* remember_value(std::size_t ordinal, PyObject* object, RecentValue::Kind kind, std::uint64_t bits,
                             std::string_view text) noexcept;

    Lookup next_key_found_elsewhere(const KeyText& key, bool ascii, std::size_t ordinal) noexcept;
    Slot* find_or_insert(const KeyText& key, bool ascii) noexcept;
    static void forget_all() noexcept;

    std::array<Slot, 1024> slots_{};
    std::array<Recent, kPredictedKeys> recent_{};
    std::array<Order, 16> orders_{};
    std::array<RecentValue, kPredictedKeys> values_{};
    std::uint64_t message_ = 1;
    std::size_t next_ordinal_ = 0;
    bool enabled_ = false;  ///< `usable()` as of the message's start
    bool registered_ = false;
    std::int64_t interpreter_id_ = -1;  ///< of the interpreter the cache belongs to
};

/// The process-wide cache (guarded by the interpreter lock).
KeyCache& key_cache() noexcept;

}  // namespace quorvex::python
