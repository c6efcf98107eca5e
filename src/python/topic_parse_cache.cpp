#include "python/topic_parse_cache.hpp"

namespace quorvex::python {

CachedTopic* TopicParseCache::find(std::size_t text_hash, std::string_view text) noexcept {
    Slot& slot = slots_[text_hash % kSlots];
    if (!slot.entry || slot.text != text) return nullptr;
    return &*slot.entry;
}

void TopicParseCache::remember(std::size_t text_hash, std::string_view text, const datasource::Topic& topic) {
    if (text.size() > kMaxTextSize) return;
    Slot& slot = slots_[text_hash % kSlots];
    if (slot.text == text) {
        slot.entry.emplace(CachedTopic{topic, {}, {}});
        return;
    }
    // Cleared first: should the copy fail, the slot holds no topic rather than another text's.
    slot.entry.reset();
    slot.text.assign(text);
}

TopicParseCache& topic_parse_cache() {
    static auto* cache = new TopicParseCache();
    return *cache;
}

}  // namespace quorvex::python
