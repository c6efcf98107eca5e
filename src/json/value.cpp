#include "json/value.hpp"

#include <algorithm>

namespace quorvex::json {

const Value* Value::find(std::string_view key) const noexcept {
    const auto* members = get_if<Object>();
    if (members == nullptr) return nullptr;
    const auto found = std::lower_bound(members->begin(), members->end(), key,
                                        [](const Member& member, std::string_view k) { return member.key < k; });
    return found != members->end() && found->key == key ? &found->value : nullptr;
}

Object make_object(std::vector<Member> members) {
    // A stable sort keeps duplicates in input order, so the last of each run is the one to keep.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::size_t kept = 0;
    for (auto& member : members) {
        if (kept > 0 && members[kept - 1].key == member.key) {
            members[kept - 1].value = std::move(member.value);
        } else {
            if (&members[kept] != &member) members[kept] = std::move(member);
            ++kept;
        }
    }
    members.resize(kept);
    return members;
}

}  // namespace quorvex::json
