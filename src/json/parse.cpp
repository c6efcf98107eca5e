/*
 * Turns bytes into a Value tree, or only checks them, by running the shared JSON reader with one
 * of two builders. TreeBuilder keeps a stack of frames for the arrays and objects still open, and
 * each finished value lands in the top frame or, with none open, becomes the root. NullBuilder
 * accepts every report, so validate fails at exactly the same byte and with the same kind as parse
 * would.
 */
#include "json/parse.hpp"

#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace quorvex::json {
namespace {

// Builds the tree bottom-up: each open array or object is a frame that collects its elements;
// closing it turns the frame into a value of its parent.
class TreeBuilder {
public:
    bool null() { return add(Value()); }
    bool boolean(bool flag) { return add(Value(flag)); }
    bool unsigned_integer(std::uint64_t number) { return add(Value(number)); }
    bool signed_integer(std::int64_t number) { return add(Value(number)); }
    bool floating(double number) { return add(Value(number)); }
    bool string(std::string_view text, bool) { return add(Value(std::string(text))); }
    bool begin_array() {
        frames_.push_back({.object = false});
        return true;
    }
    bool end_array() {
        // The items are moved out before pop_back, because popping destroys the frame that holds
        // them.
        Array items = std::move(frames_.back().items);
        frames_.pop_back();
        return add(Value(std::move(items)));
    }
    bool begin_object() {
        frames_.push_back({.object = true});
        return true;
    }
    // The member starts with a null placeholder value, and the next add overwrites it through
    // members.back(). This works because the reader always reports a key right before its value.
    bool key(std::string_view text, bool) {
        frames_.back().members.push_back({std::string(text), Value()});
        return true;
    }
    bool end_object() {
        // make_object receives every member in input order, duplicate keys included.
        Object members = make_object(std::move(frames_.back().members));
        frames_.pop_back();
        return add(Value(std::move(members)));
    }

    // Moves the root out, so it is meant to be called once, after read has returned ok.
    Value take_root() { return std::move(root_); }

private:
    struct Frame {
        bool object = false;
        Array items{};
        std::vector<Member> members{};  ///< for an object: keys in input order, the last one's value pending
    };

    // With no open frame the value is the whole document. The reader rejects trailing characters,
    // so root_ is assigned only once.
    bool add(Value value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else if (Frame& top = frames_.back(); top.object) {
            top.members.back().value = std::move(value);
        } else {
            top.items.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> frames_;
    Value root_;
};

}  // namespace

namespace {

/// Accepts every value: reading alone decides.
struct NullBuilder {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool unsigned_integer(std::uint64_t) { return true; }
    bool signed_integer(std::int64_t) { return true; }
    bool floating(double) { return true; }
    bool string(std::string_view, bool) { return true; }
    bool begin_array() { return true; }
    bool end_array() { return true; }
    bool begin_object() { return true; }
    bool key(std::string_view, bool) { return true; }
    bool end_object() { return true; }
};

}  // namespace

std::optional<ParseError> validate(std::string_view bytes) {
    NullBuilder builder;
    const ReadOutcome outcome = read(bytes, builder);
    // Neither builder ever returns false, so a status other than ok means invalid, and the error
    // is then meaningful.
    if (outcome.status != ReadStatus::ok) return outcome.error;
    return std::nullopt;
}

Result<Value, ParseError> parse(std::string_view bytes) {
    TreeBuilder builder;
    const ReadOutcome outcome = read(bytes, builder);
    if (outcome.status != ReadStatus::ok) return fail(outcome.error);
    return builder.take_root();
}

}  // namespace quorvex::json
