#include "python/json_pattern.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "python/dict_shape.hpp"
#include "python/json_key_cache.hpp"

namespace quorvex::python {
namespace {

constexpr std::size_t kNoOrdinal = SIZE_MAX;
// Larger messages keep no pattern: reading their values dwarfs what the keys cost.
constexpr std::size_t kMaxLiteralBytes = 4096;
constexpr std::size_t kMaxSteps = 512;
constexpr std::size_t kMaxDictMembers = 64;
// Layouts kept at once: a connection often carries a few kinds of message (trades, books, klines).
constexpr std::size_t kPatterns = 4;
// The longest backoff (see PatternState): 2^6 - 1 messages.
constexpr unsigned kMaxMissShift = 6;
constexpr std::uint8_t kNone = 0xFF;

/// One step of building a message's objects, in the order of the bytes.
struct Step {
    enum class Kind : std::uint8_t { scalar, list, dict };
    Kind kind = Kind::scalar;
    std::uint32_t literal_end = 0;     ///< scalar: where the bytes before it end in the literal
    std::uint32_t count = 0;           ///< list, dict: how many values it takes from the stack
    std::uint32_t first = 0;           ///< dict: where its entries start in `keys` and `order`
    std::size_t ordinal = kNoOrdinal;  ///< scalar: of its key, for the key cache's remembered values
    PyObject* shape = nullptr;         ///< dict with members: the model (owned by the pattern)
};

struct Pattern {
    std::string literal;  ///< every byte outside the scalar values, in order
    std::vector<Step> steps;
    std::vector<PyObject*> keys;       ///< each dict's keys in its order (held by its model)
    std::vector<std::uint32_t> order;  ///< for each of those keys, its member's index in the bytes
    std::size_t max_stack = 0;         ///< values waiting for their container at most
    std::size_t head_size = 0;         ///< the literal's bytes before the first value
    std::size_t tail_start = 0;        ///< where its bytes after the last value start
    /// Tried on every message of its frame. A pattern that was tried on a message that then
    /// matched no pattern is not: it is tried only while the state explores, and only on a
    /// message that skims() finds laid out as it is.
    bool trusted = true;
    /// Replayed on a message that it missed late and another pattern then matched: layouts alike
    /// up to late bytes that alternate (order books of two depths) would each convert most of the
    /// other's values for nothing. Such a pattern is skimmed before it is replayed, until it
    /// matches as the most recent one again.
    bool skim_first = false;
    bool ever_matched = false;
    /// The pattern (an index) that matched the message after the last one this pattern matched:
    /// tried first after this one matches, so that layouts taking turns in a fixed order (kinds
    /// of message, order books of changing depth) are each found at the first try.
    std::uint8_t next = 0;

    bool empty() const noexcept { return steps.empty(); }
    /// Whether `bytes` start and end as the pattern's message did: a quick test before any
    /// value is converted.
    bool frames(std::string_view bytes) const noexcept {
        const std::string_view text = literal;
        return bytes.size() >= text.size() && bytes.starts_with(text.substr(0, head_size)) &&
               bytes.ends_with(text.substr(tail_start));
    }
    /// Releases the models.
    void clear() noexcept {
        for (const Step& step : steps) Py_XDECREF(step.shape);
        forget();
    }
    /// Drops everything without releasing (the interpreter is gone).
    void forget() noexcept {
        literal.clear();
        steps.clear();
        keys.clear();
        order.clear();
        max_stack = head_size = tail_start = 0;
        trusted = true;
        skim_first = false;
        ever_matched = false;
    }

    /// Whether `bytes` have the pattern's bytes between their values, judged without converting
    /// or checking a value: a quick test before converting, for a pattern that missed before.
    bool skims(std::string_view bytes) const noexcept;
};

/// Where the value that starts at `at` ends, found without checking it: a string at its closing
/// quote, anything else before the first byte that no number and no literal has. npos when a
/// string does not end.
std::size_t skip_value(std::string_view bytes, std::size_t at) noexcept {
    if (at < bytes.size() && bytes[at] == '"') {
        for (std::size_t i = at + 1; i < bytes.size(); ++i) {
            if (bytes[i] == '\\')
                ++i;
            else if (bytes[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    }
    const auto in_value = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
    };
    while (at < bytes.size() && in_value(bytes[at])) ++at;
    return at;
}

bool Pattern::skims(std::string_view bytes) const noexcept {
    const std::string_view text = literal;
    std::size_t at = 0;
    std::size_t literal_at = 0;
    for (const Step& step : steps) {
        if (step.kind != Step::Kind::scalar) continue;
        const std::string_view between = text.substr(literal_at, step.literal_end - literal_at);
        if (bytes.substr(at, between.size()) != between) return false;
        literal_at = step.literal_end;
        at = skip_value(bytes, at + between.size());
        if (at == std::string_view::npos) return false;
    }
    return bytes.substr(at) == text.substr(literal_at);
}

struct PatternState {
    std::array<Pattern, kPatterns> patterns;
    std::array<std::uint8_t, kPatterns> recency{0, 1, 2, 3};  ///< indices, the last matched first
    std::uint8_t last = kNone;  ///< the pattern of the previous message: matched, or learned from it
    std::uint8_t before_learning = kNone;  ///< the pattern of the message before the one to learn
    std::vector<PyObject*> stack;  ///< values of a conversion by a pattern, owned
    // A message that matches no pattern costs more when patterns that missed before are tried
    // again, and more still when it is learned (about two ordinary conversions). After a message
    // that matched none although that was done, 2^misses - 1 more such messages pass before it is
    // done again. misses grows with each of those messages and shrinks when a pattern matches for
    // the first time or after a miss.
    unsigned misses = 0;
    unsigned wait = 0;
    bool learn_next = false;  ///< the next ordinary conversion gives a pattern
    // While the patterns learned are replaced before they ever match, only one in 2^learn_shift
    // occasions to learn is taken.
    unsigned learn_shift = 0;
    unsigned learn_wait = 0;
    bool on = true;
    bool busy = false;        ///< in use: a conversion nested in it (a finalizer) leaves it alone
    bool registered = false;  ///< to be forgotten at finalization
};
static_assert(kPatterns == 4, "recency lists every pattern");

PatternState& state() noexcept {
    static PatternState instance;
    return instance;
}

unsigned backoff(unsigned& shift) noexcept {
    shift = std::min(shift + 1, kMaxMissShift);
    return (1u << shift) - 1;
}

/// Moves `index` to the front of `indices`, keeping the order of the others.
void move_to_front(std::array<std::uint8_t, kPatterns>& indices, std::uint8_t index) noexcept {
    std::size_t at = 0;
    while (at + 1 < kPatterns && indices[at] != index) ++at;
    for (; at > 0; --at) indices[at] = indices[at - 1];
    indices[0] = index;
}

// Takes the scalars that a conversion by the pattern has the reader read, and converts them as
// an ordinary conversion does (the key cache hands out remembered values again).
class ValueCollector {
public:
    ValueCollector(KeyCache& cache, std::vector<PyObject*>& stack) noexcept : cache_(cache), stack_(stack) {}

    std::size_t ordinal = kNoOrdinal;  ///< of the key of the value read next
    bool python_failed = false;

    bool null() { return push(Py_NewRef(Py_None)); }
    bool boolean(bool flag) { return push(Py_NewRef(flag ? Py_True : Py_False)); }
    bool unsigned_integer(std::uint64_t number) { return push(cache_.value_unsigned(ordinal, number)); }
    bool signed_integer(std::int64_t number) { return push(cache_.value_signed(ordinal, number)); }
    bool floating(double number) { return push(cache_.value_float(ordinal, number)); }
    bool string(std::string_view text, bool ascii) { return push(cache_.value_str(ordinal, text, ascii)); }
    // Only single values are read: containers and keys are the pattern's.
    bool begin_array() { return false; }
    bool end_array() { return false; }
    bool begin_object() { return false; }
    bool key(std::string_view, bool) { return false; }
    bool end_object() { return false; }

private:
    bool push(PyObject* object) {
        if (object == nullptr) {
            python_failed = true;
            return false;
        }
        stack_.push_back(object);  // within the room reserved for the pattern
        return true;
    }

    KeyCache& cache_;
    std::vector<PyObject*>& stack_;
};

/// The list of the step's values on top of the stack, which it takes; null with an exception set.
PyObject* build_list(std::vector<PyObject*>& stack, const Step& step) noexcept {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(step.count));
    if (list == nullptr) return nullptr;
    const std::size_t base = stack.size() - step.count;
    for (std::size_t i = 0; i < step.count; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack[base + i]);
    stack.resize(base);
    return list;
}

/// The dict of the step's values on top of the stack (in the order of the bytes), which it takes
/// on success. Null without an exception when the model's copy is not laid out as expected.
PyObject* build_dict(const Pattern& pattern, std::vector<PyObject*>& stack, const Step& step) noexcept {
    if (step.count == 0) return PyDict_New();
    const std::size_t base = stack.size() - step.count;
    std::array<PyObject*, kMaxDictMembers> values;
    for (std::size_t i = 0; i < step.count; ++i) values[i] = stack[base + pattern.order[step.first + i]];
    PyObject* dict = dict_from_shape(step.shape, pattern.keys.data() + step.first, values.data(), step.count);
    if (dict != nullptr) stack.resize(base);
    return dict;
}

/// Converts `bytes` by the pattern. `missed_late` tells, on a miss, whether most of the message
/// had been converted for nothing.
PatternConversion replay(const Pattern& pattern, std::vector<PyObject*>& stack, KeyCache& cache,
                         std::string_view bytes, bool& missed_late) {
    stack.reserve(pattern.max_stack);
    ValueCollector collector(cache, stack);
    json::detail::Reader<ValueCollector> reader(bytes, collector);
    const std::string_view literal = pattern.literal;
    std::size_t literal_at = 0;
    bool matched = true;
    for (const Step& step : pattern.steps) {
        if (step.kind == Step::Kind::scalar) {
            if (!reader.skip_exactly(literal.substr(literal_at, step.literal_end - literal_at))) {
                matched = false;
                break;
            }
            literal_at = step.literal_end;
            collector.ordinal = step.ordinal;
            if (!reader.scalar()) {
                matched = false;
                break;
            }
            continue;
        }
        PyObject* built = step.kind == Step::Kind::list ? build_list(stack, step) : build_dict(pattern, stack, step);
        if (built == nullptr) {
            matched = false;
            collector.python_failed = PyErr_Occurred() != nullptr;
            break;
        }
        stack.push_back(built);
    }
    if (matched && reader.skip_exactly(literal.substr(literal_at)) && reader.at_end() && stack.size() == 1) {
        PyObject* root = stack.back();
        stack.clear();
        return {PatternOutcome::converted, root};
    }
    for (PyObject* value : stack) Py_DECREF(value);
    stack.clear();
    missed_late = reader.position() > bytes.size() / 2;
    return {collector.python_failed ? PatternOutcome::failed : PatternOutcome::not_matched, nullptr};
}

// Records the pattern of a document as the reader reads it: the bytes around its scalars, and
// for each array and object what it takes from the values before it.
class PatternRecorder {
public:
    PatternRecorder(std::string_view bytes, Pattern& draft) noexcept : bytes_(bytes), draft_(draft) {}
    void attach(const json::detail::ReadPosition& reader) noexcept { reader_ = &reader; }

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool unsigned_integer(std::uint64_t) { return scalar(); }
    bool signed_integer(std::int64_t) { return scalar(); }
    bool floating(double) { return scalar(); }
    bool string(std::string_view, bool) { return scalar(); }
    bool begin_array() { return open(); }
    bool begin_object() { return open(); }
    bool key(std::string_view text, bool ascii) {
        keys_.push_back({KeyText(text), ascii});
        pending_ordinal_ = next_ordinal_++;  // as the ordinary conversion numbers keys
        return true;
    }
    bool end_array() {
        const Frame frame = close();
        return add_step({.kind = Step::Kind::list, .count = frame.values});
    }
    bool end_object();

    /// Takes the bytes after the last value; false when the pattern would be too large.
    bool finish() {
        const auto first_value = std::find_if(draft_.steps.begin(), draft_.steps.end(),
                                              [](const Step& step) { return step.kind == Step::Kind::scalar; });
        draft_.head_size = first_value == draft_.steps.end() ? 0 : first_value->literal_end;
        draft_.tail_start = draft_.literal.size();
        return append_literal(bytes_.size());
    }

private:
    struct Frame {
        std::uint32_t values = 0;
        std::size_t first_key = 0;
    };
    struct Key {
        KeyText text;
        bool ascii;
    };

    bool append_literal(std::size_t until) {
        if (draft_.literal.size() + (until - literal_from_) > kMaxLiteralBytes) return false;
        draft_.literal.append(bytes_.substr(literal_from_, until - literal_from_));
        return true;
    }
    bool scalar() {
        if (!append_literal(reader_->value_start())) return false;
        literal_from_ = reader_->position();
        const std::size_t ordinal = std::exchange(pending_ordinal_, kNoOrdinal);
        return add_step({.kind = Step::Kind::scalar,
                         .literal_end = static_cast<std::uint32_t>(draft_.literal.size()),
                         .ordinal = ordinal});
    }
    bool open() {
        pending_ordinal_ = kNoOrdinal;  // a container's items are not its key's value
        frames_.push_back({.first_key = keys_.size()});
        return true;
    }
    Frame close() noexcept {
        const Frame frame = frames_.back();
        frames_.pop_back();
        return frame;
    }
    bool add_step(const Step& step) {
        if (draft_.steps.size() == kMaxSteps) return false;
        draft_.steps.push_back(step);
        if (!frames_.empty()) ++frames_.back().values;
        stack_ = stack_ + 1 - (step.kind == Step::Kind::scalar ? 0 : step.count);
        draft_.max_stack = std::max(draft_.max_stack, stack_);
        return true;
    }

    std::string_view bytes_;
    Pattern& draft_;
    const json::detail::ReadPosition* reader_ = nullptr;
    std::vector<Frame> frames_;
    std::vector<Key> keys_;
    std::size_t literal_from_ = 0;
    std::size_t next_ordinal_ = 0;
    std::size_t pending_ordinal_ = kNoOrdinal;
    std::size_t stack_ = 0;
};

bool PatternRecorder::end_object() {
    const Frame frame = close();
    const std::size_t count = keys_.size() - frame.first_key;
    if (count > kMaxDictMembers || draft_.steps.size() == kMaxSteps) return false;
    const Key* keys = keys_.data() + frame.first_key;
    // The members in ascending byte order of their keys, as the ordinary conversion inserts them.
    std::array<std::uint32_t, kMaxDictMembers> order;
    std::iota(order.begin(), order.begin() + count, 0u);
    std::sort(order.begin(), order.begin() + count,
              [keys](std::uint32_t a, std::uint32_t b) { return keys[a].text < keys[b].text; });
    // Of duplicate keys the last value wins, which a model of distinct keys cannot show.
    for (std::size_t i = 1; i < count; ++i)
        if (keys[order[i - 1]].text == keys[order[i]].text) return false;
    // Room first, so that nothing below fails once the model exists.
    draft_.steps.reserve(draft_.steps.size() + 1);
    draft_.keys.reserve(draft_.keys.size() + count);
    draft_.order.reserve(draft_.order.size() + count);
    PyObject* shape = nullptr;
    if (count > 0) {
        std::array<PyObject*, kMaxDictMembers> sorted_keys;
        std::size_t made = 0;
        for (; made < count; ++made) {
            const Key& key = keys[order[made]];
            sorted_keys[made] = key_cache().key(key.text, key.ascii);
            if (sorted_keys[made] == nullptr) break;
        }
        if (made == count) shape = new_dict_shape(sorted_keys.data(), count);
        for (std::size_t i = 0; i < made; ++i) Py_DECREF(sorted_keys[i]);  // the model holds them
        if (shape == nullptr) return false;
        // The model's own key objects, in its order.
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (Py_ssize_t at = 0; PyDict_Next(shape, &at, &key, &value);) draft_.keys.push_back(key);
        draft_.order.insert(draft_.order.end(), order.begin(), order.begin() + count);
    }
    keys_.resize(frame.first_key);
    Step step{.kind = Step::Kind::dict, .count = static_cast<std::uint32_t>(count), .shape = shape};
    step.first = static_cast<std::uint32_t>(draft_.keys.size() - count);
    return add_step(step);
}

/// Learns the layout of `bytes` into `pattern` (left empty when the document gives none).
void learn(Pattern& pattern, std::string_view bytes) {
    pattern.clear();
    PatternRecorder recorder(bytes, pattern);
    json::detail::Reader<PatternRecorder> reader(bytes, recorder);
    recorder.attach(reader);
    if (reader.run().status != json::ReadStatus::ok || !recorder.finish()) pattern.clear();
}

}  // namespace

PatternConversion convert_by_pattern(std::string_view bytes) noexcept {
    PatternState& s = state();
    if (s.busy || !s.on) return {};
    s.learn_next = false;
    // A message converted here is no message of the key cache's numbering: an ordinary
    // conversion after it finds the keys of the ordinary one before it.
    KeyCache& cache = key_cache();
    if (!cache.usable()) return {};
    const bool explore = s.wait == 0;
    s.busy = true;
    PatternConversion result;
    std::array<bool, kPatterns> tried{};
    std::array<bool, kPatterns> missed_late{};
    try {
        // The most recent first, after the one that followed the previous message's pattern.
        std::array<std::uint8_t, kPatterns> order = s.recency;
        if (s.last != kNone) move_to_front(order, s.patterns[s.last].next);
        for (std::size_t rank = 0; rank < kPatterns; ++rank) {
            const std::uint8_t index = order[rank];
            Pattern& pattern = s.patterns[index];
            if (pattern.empty() || (!pattern.trusted && !explore) || !pattern.frames(bytes)) continue;
            tried[index] = true;
            if ((!pattern.trusted || pattern.skim_first) && !pattern.skims(bytes)) continue;
            result = replay(pattern, s.stack, cache, bytes, missed_late[index]);
            if (result.outcome == PatternOutcome::converted) {
                // Trying patterns that had missed, or learning, paid off.
                if (!pattern.trusted || !pattern.ever_matched) s.misses -= s.misses > 0 ? 1 : 0;
                if (!pattern.ever_matched) s.learn_shift -= s.learn_shift > 0 ? 1 : 0;
                pattern.trusted = pattern.ever_matched = true;
                pattern.skim_first = pattern.skim_first && rank > 0;
                if (s.last != kNone) s.patterns[s.last].next = index;
                s.last = index;
                move_to_front(s.recency, index);
            }
            if (result.outcome != PatternOutcome::not_matched) break;
        }
    } catch (const std::bad_alloc&) {
        for (PyObject* value : s.stack) Py_DECREF(value);
        s.stack.clear();
        PyErr_NoMemory();
        result = {PatternOutcome::failed, nullptr};
    }
    s.busy = false;
    if (result.outcome == PatternOutcome::converted) {
        for (std::size_t i = 0; i < kPatterns; ++i)
            if (missed_late[i]) s.patterns[i].skim_first = true;
    }
    if (result.outcome == PatternOutcome::not_matched) {
        // Patterns that missed where another matched were only tried in the wrong order (see
        // skim_first); these missed where none did.
        for (std::size_t i = 0; i < kPatterns; ++i)
            if (tried[i]) s.patterns[i].trusted = false;
        s.before_learning = std::exchange(s.last, kNone);
        if (explore) {
            s.wait = backoff(s.misses);
            s.learn_next = true;
        } else {
            --s.wait;
        }
    }
    return result;
}

void learn_pattern(std::string_view bytes) noexcept {
    PatternState& s = state();
    if (!s.learn_next || s.busy) return;
    s.learn_next = false;
    if (s.learn_wait > 0) {
        --s.learn_wait;
        return;
    }
    // The models are the key cache's interpreter's objects.
    if (!key_cache().usable()) return;
    if (!s.registered) {
        // Registered anew for each runtime: a runtime initialized again learns with it.
        s.registered = Py_AtExit([] {
            PatternState& gone = state();
            for (Pattern& pattern : gone.patterns) pattern.forget();
            gone.registered = false;
        }) == 0;
    }
    if (!s.registered || PyErr_Occurred()) return;
    // The new layout takes the place of the one matched least recently.
    const std::uint8_t index = s.recency.back();
    move_to_front(s.recency, index);
    Pattern& pattern = s.patterns[index];
    s.learn_wait = !pattern.empty() && !pattern.ever_matched ? backoff(s.learn_shift) : (1u << s.learn_shift) - 1;
    s.busy = true;
    try {
        learn(pattern, bytes);
    } catch (const std::bad_alloc&) {
        pattern.clear();
    }
    s.busy = false;
    if (!pattern.empty()) {
        pattern.next = index;
        if (s.before_learning != kNone) s.patterns[s.before_learning].next = index;
        s.last = index;
    }
    // Learning is optional: a failure to allocate leaves no pattern and no exception behind.
    if (PyErr_Occurred()) PyErr_Clear();
}

void use_patterns(bool on) noexcept {
    PatternState& s = state();
    s.on = on;
    s.learn_next = false;
}

void forget_pattern_misses() noexcept {
    PatternState& s = state();
    s.misses = s.wait = s.learn_shift = s.learn_wait = 0;
}

}  // namespace quorvex::python
