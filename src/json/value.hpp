#pragma once

// The decoded form of a JSON document. Numbers keep the integer/float distinction of their
// literal: an integer literal that fits 64 bits is held as an integer (unsigned without a minus
// sign, signed with one); any other number (fraction, exponent, out of range) as a double.
// An object keeps its members sorted by key in ascending byte order of the UTF-8 text, with
// unique keys (of duplicates in the input, the last one wins).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvex::json {

struct Value;
struct Member;

using Null = std::monostate;
using Array = std::vector<Value>;
/// Sorted by key (byte order), keys unique.
using Object = std::vector<Member>;

struct Value {
    using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;
    Variant data;

    // Defined below `Member`: every constructor needs the complete types of all alternatives.
    Value() noexcept;
    Value(Null) noexcept;
    Value(bool flag) noexcept;
    Value(std::uint64_t number) noexcept;
    Value(std::int64_t number) noexcept;
    Value(double number) noexcept;
    Value(std::string text) noexcept;
    Value(Array items) noexcept;
    /// `members` must already be sorted with unique keys (see `make_object` otherwise).
    Value(Object members) noexcept;

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(data);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&data);
    }

    /// The member `key` of an object, or null when this is not an object or has no such member.
    const Value* find(std::string_view key) const noexcept;

    friend bool operator==(const Value&, const Value&) = default;
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(Null) noexcept {}
inline Value::Value(bool flag) noexcept : data(flag) {}
inline Value::Value(std::uint64_t number) noexcept : data(number) {}
inline Value::Value(std::int64_t number) noexcept : data(number) {}
inline Value::Value(double number) noexcept : data(number) {}
inline Value::Value(std::string text) noexcept : data(std::move(text)) {}
inline Value::Value(Array items) noexcept : data(std::move(items)) {}
inline Value::Value(Object members) noexcept : data(std::move(members)) {}

/// Sorts members by key (byte order) and drops all but the last of duplicate keys.
Object make_object(std::vector<Member> members);

}  // namespace quorvex::json
