/*
 * Looks up the Unicode properties the IDNA code needs in sorted tables by binary search. A code
 * point that no table lists gets a default value.
 */
#include "http/detail/url_unicode.hpp"

#include <algorithm>

namespace quorvex::http::detail {
namespace {

// The range of a sorted, non-overlapping table that holds cp, or nullptr.
template <class Range>
const Range* find_range(const Range* table, std::size_t count, char32_t cp) noexcept {
    // upper_bound finds the first range that starts above cp, so the range before it is the only
    // one that can hold cp. With ranges 41-5A and 61-7A, cp 60 steps back to 41-5A, fails the last
    // check and gives nullptr.
    const Range* end = table + count;
    const Range* it = std::upper_bound(table, end, cp, [](char32_t value, const Range& r) { return value < r.first; });
    if (it == table) return nullptr;
    --it;
    return cp <= it->last ? it : nullptr;
}

}  // namespace

Bidi bidi_class(char32_t cp) noexcept {
    const BidiRange* r = find_range(kBidiRanges, kBidiRangeCount, cp);
    // Code points that no range covers count as L.
    return r ? r->value : Bidi::L;
}

Joining joining_type(char32_t cp) noexcept {
    const JoiningRange* r = find_range(kJoiningRanges, kJoiningRangeCount, cp);
    return r ? r->value : Joining::None;
}

bool is_virama(char32_t cp) noexcept { return std::binary_search(kViramas, kViramas + kViramaCount, cp); }

bool can_split_before(char32_t cp) noexcept {
    return find_range(kSplitBeforeRanges, kSplitBeforeRangeCount, cp) != nullptr;
}

const NewerMapping* newer_mapping(char32_t cp) noexcept {
    const NewerMapping* end = kNewerMappings + kNewerMappingCount;
    // An exact lookup by from in a table sorted on that field; cp with no entry gives nullptr.
    const NewerMapping* it =
        std::lower_bound(kNewerMappings, end, cp, [](const NewerMapping& m, char32_t value) { return m.from < value; });
    return it != end && it->from == cp ? it : nullptr;
}

}  // namespace quorvex::http::detail
