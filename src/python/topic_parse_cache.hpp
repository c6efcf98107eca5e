#pragma once

// The topic texts parsed last, and what they gave. A program names each of its streams by a few
// topic texts and parses the same ones again and again (once per message, often), so
// `Topic.from_str` is then a look-up and a copy. A text seen a second time also keeps its rendered
// `str` and hash, which every topic made from it then shares instead of making its own.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "datasource/topic.hpp"
#include "python/bind/ref.hpp"

namespace quorvex::python {

/// A parsed topic with its rendered text and hash (both made on the text's second parse).
struct CachedTopic {
    datasource::Topic topic;
    py::ref text;
    std::optional<Py_hash_t> hash;
};

/// A direct-mapped cache: each text has one slot, chosen by a hash of it; a newer text of the same
/// slot replaces the older one. A slot keeps a text's topic only from its second parse on, so that
/// texts parsed once (or too rarely to stay) cost no copy. Used with the interpreter lock held.
class TopicParseCache {
public:
    /// Longer texts are parsed every time: the cache stays small whatever the program parses.
    static constexpr std::size_t kMaxTextSize = 160;

    /// The entry for `text`, or null. `text_hash` is any hash of the text that is the same for
    /// equal texts (the str object's own, which the str keeps once made).
    CachedTopic* find(std::size_t text_hash, std::string_view text) noexcept;
    /// After `find` missed and `text` parsed to `topic`: takes the slot for `text`, keeping the
    /// topic when the slot already held this text (texts over the size limit are not kept).
    void remember(std::size_t text_hash, std::string_view text, const datasource::Topic& topic);

private:
    static constexpr std::size_t kSlots = 64;
    struct Slot {
        std::string text;
        std::optional<CachedTopic> entry;
    };
    std::array<Slot, kSlots> slots_;
};

/// The process's cache. Never destroyed: it holds Python objects, which must not be released
/// after the interpreter has gone.
TopicParseCache& topic_parse_cache();

}  // namespace quorvex::python
