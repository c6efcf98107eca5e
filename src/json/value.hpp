#pragma once

// The decoded form of a JSON document. Numbers keep the integer/float distinction of their
// literal: an integer literal that fits 64 bits is held as an integer (unsigned without a minus
// sign, signed with one); any other number (fraction, exponent, out of range) as a double.
// An object keeps its members sorted by key in ascending byte order of the UTF-8 text, with
// unique keys (of duplicates in the input, the last one wins).

#include <cstdint>
#include <string>
#include <string_view>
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

    Value() noexcept = default;
    Value(Null) noexcept {}
    Value(bool flag) noexcept : data(flag) {}
    Value(std::uint64_t number) noexcept : data(number) {}
    Value(std::int64_t number) noexcept : data(number) {}
    Value(double number) noexcept : data(number) {}
    Value(std::string text) noexcept : data(std::move(text)) {}
    Value(Array items) noexcept : data(std::move(items)) {}
    /// `members` must already be sorted with unique keys (see `make_object` otherwise).
    Value(Object members) noexcept : data(std::move(members)) {}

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

/// Sorts members by key (byte order) and drops all but the last of duplicate keys.
Object make_object(std::vector<Member> members);

}  // namespace quorvex::json
