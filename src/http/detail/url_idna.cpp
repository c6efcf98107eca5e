// UTS #46 ToASCII as the URL Standard configures it, built on libidn2.
//
// libidn2 2.3.3 owns the part that needs the big Unicode tables: the UTS #46 mapping (with
// UseSTD3ASCIIRules off), NFC, the code point status check and the leading-combining-mark check.
// It cannot be configured for the rest, so this file compensates:
//
// * Non-transitional processing in libidn2 adds IDNA2008 rules that UTS #46 does not have (the
//   IDNA2008 DISALLOWED, CONTEXTO and UNASSIGNED tests reject "☕" or "¡"). Its transitional mode
//   skips those tests, but maps the four deviation characters ß, ς, ZWNJ and ZWJ. So each label is
//   run through libidn2 in transitional mode with every deviation character replaced by a
//   placeholder (a Yi syllable: valid, a starter that never composes), and the placeholders are
//   put back afterwards.
// * libidn2 always checks hyphens (CheckHyphens) in positions 3-4 and at the ends; hyphens (and
//   the two characters that map to one) get a placeholder of their own in the same way.
// * libidn2 enforces DNS lengths (63 per label, 255 per name). Labels are sent one at a time, and
//   a label that is still too long is cut into pieces just before code points where a cut cannot
//   change mapping or normalisation (can_split_before), and the pieces are mapped one by one.
//   Punycode is done here, without length limits. A piece with no such point that is still too
//   long (dozens of combining marks in a row) fails as an IDNA error.
// * CheckJoiners and CheckBidi are done here on the mapped labels (libidn2 only runs its own
//   versions of them together with the IDNA2008 tests), with tables of the same Unicode version.
// * xn-- labels are decoded and validated here, including the rule that the decoded label must
//   be non-empty and not all ASCII.
// * libidn2's tables are Unicode 14.0. Later versions map or ignore some code points that 14.0
//   disallows, and map U+1E9E (ẞ) to ß instead of "ss"; those mappings (kNewerMappings) are applied
//   here before libidn2 sees a label. U+1806, disallowed in 14.0 and valid since, gets a
//   placeholder like the deviation characters. Code points assigned after 14.0 stay disallowed.

#include "http/detail/url_idna.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/detail/url_text.hpp"
#include "http/detail/url_unicode.hpp"

namespace quorvex::http::detail {
namespace {

// ----- Punycode (RFC 3492) -----

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> decode_digit(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    return std::nullopt;
}

// A Fenwick tree over positions 0..size-1, each holding 0 or 1.
class PositionTree {
public:
    explicit PositionTree(std::uint32_t size) : tree_(std::size_t{size} + 1, 0) {}

    void set(std::uint32_t pos) {
        for (std::size_t i = std::size_t{pos} + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
    }
    void clear(std::uint32_t pos) {
        for (std::size_t i = std::size_t{pos} + 1; i < tree_.size(); i += i & (~i + 1)) --tree_[i];
    }

    /// How many positions below pos hold 1.
    std::uint32_t count_before(std::uint32_t pos) const {
        std::uint32_t sum = 0;
        for (std::size_t i = pos; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return sum;
    }

    /// The position of the (n+1)-th 1; n must be below the number of ones.
    std::uint32_t find_nth(std::uint32_t n) const {
        std::size_t pos = 0;
        std::size_t step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (pos + step < tree_.size() && tree_[pos + step] <= n) {
                pos += step;
                n -= tree_[pos];
            }
        }
        return static_cast<std::uint32_t>(pos);
    }

private:
    std::vector<std::uint32_t> tree_;
};

// ----- Labels -----

constexpr char32_t kHyphen = U'-';
constexpr char32_t kSharpS = 0x00DF;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;
constexpr char32_t kTodoSoftHyphen = 0x1806;  // MONGOLIAN TODO SOFT HYPHEN

bool is_label_separator(char32_t cp) { return cp == U'.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61; }

bool is_ascii(std::u32string_view s) {
    for (char32_t cp : s)
        if (cp >= 0x80) return false;
    return true;
}

bool starts_with_xn(std::u32string_view s) { return s.size() >= 4 && s.substr(0, 4) == U"xn--"; }

// Which placeholder a code point of the unmapped label needs, or -1 (an index into kOriginals).
int placeholder_index(char32_t cp) {
    switch (cp) {
        case kHyphen:
        case 0xFE63:  // SMALL HYPHEN-MINUS, maps to "-"
        case 0xFF0D:  // FULLWIDTH HYPHEN-MINUS, maps to "-"
            return 0;
        case kSharpS: return 1;
        case kFinalSigma: return 2;
        case kZwnj: return 3;
        case kZwj: return 4;
        case kTodoSoftHyphen: return 5;
        default: return -1;
    }
}

constexpr std::size_t kPlaceholderCount = 6;
constexpr char32_t kOriginals[kPlaceholderCount] = {kHyphen, kSharpS, kFinalSigma, kZwnj, kZwj, kTodoSoftHyphen};

// Placeholders are Yi syllables (U+A000..U+A48C): valid in UTS #46, starters with no decomposition
// and no composition, and nothing maps to them. Each attempt picks ones that the label does not
// hold, from a different part of the block.
constexpr char32_t kYiFirst = 0xA000;
constexpr char32_t kYiLast = 0xA48C;
constexpr int kPlaceholderAttempts = 4;

std::optional<std::array<char32_t, kPlaceholderCount>> pick_placeholders(std::u32string_view label, int attempt) {
    std::array<char32_t, kPlaceholderCount> set{};
    std::size_t count = 0;
    for (char32_t cp = kYiFirst + static_cast<char32_t>(attempt) * 0x100; cp <= kYiLast && count < kPlaceholderCount; ++cp) {
        if (label.find(cp) == std::u32string_view::npos) set[count++] = cp;
    }
    if (count < kPlaceholderCount) return std::nullopt;
    return set;
}

enum class MapStatus { ok, invalid, too_long };

struct Idn2Free {
    void operator()(std::uint8_t* p) const noexcept { idn2_free(p); }
};

// One libidn2 call on a piece of a label (no dots, no hyphens, no deviation characters): the UTS #46
// mapping, NFC and validity, returned as code points.
MapStatus map_piece_with_libidn2(std::u32string_view piece, std::u32string& out) {
    std::string utf8;
    for (char32_t cp : piece) utf8_append(utf8, cp);
    std::uint8_t* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(utf8.c_str()), &raw,
                                  IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    const std::unique_ptr<std::uint8_t, Idn2Free> owned(raw);
    if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT ||
        rc == IDN2_PUNYCODE_OVERFLOW)
        return MapStatus::too_long;
    if (rc != IDN2_OK || raw == nullptr) return MapStatus::invalid;
    const std::string_view ascii(reinterpret_cast<const char*>(raw));
    if (ascii.size() >= 4 && ascii.substr(0, 4) == "xn--") {
        std::u32string decoded;
        if (!punycode_decode(ascii.substr(4), decoded)) return MapStatus::invalid;
        out += decoded;
    } else {
        for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
    }
    return MapStatus::ok;
}

// Maps a piece, cutting it in two (near the middle) whenever libidn2 finds it too long.
bool map_piece(std::u32string_view piece, std::u32string& out) {
    switch (map_piece_with_libidn2(piece, out)) {
        case MapStatus::ok: return true;
        case MapStatus::invalid: return false;
        case MapStatus::too_long: break;
    }
    const std::size_t middle = piece.size() / 2;
    std::size_t cut = 0;
    for (std::size_t d = 0; d <= middle && cut == 0; ++d) {
        if (middle + d < piece.size() && middle + d > 0 && can_split_before(piece[middle + d])) cut = middle + d;
        else if (middle >= d && middle - d > 0 && can_split_before(piece[middle - d])) cut = middle - d;
    }
    if (cut == 0) return false;
    return map_piece(piece.substr(0, cut), out) && map_piece(piece.substr(cut), out);
}

// UTS #46 mapping, NFC and validity of one label (no dots in it), non-transitional.
std::optional<std::u32string> map_label(std::u32string_view label) {
    for (int attempt = 0; attempt < kPlaceholderAttempts; ++attempt) {
        const auto set = pick_placeholders(label, attempt);
        if (!set) continue;
        std::array<std::size_t, kPlaceholderCount> substituted{};
        std::u32string input(label);
        for (char32_t& cp : input) {
            const int index = placeholder_index(cp);
            if (index < 0) continue;
            cp = (*set)[static_cast<std::size_t>(index)];
            ++substituted[static_cast<std::size_t>(index)];
        }
        std::u32string mapped;
        if (!map_piece(input, mapped)) return std::nullopt;
        std::array<std::size_t, kPlaceholderCount> found{};
        for (char32_t& cp : mapped) {
            for (std::size_t i = 0; i < kPlaceholderCount; ++i) {
                if (cp == (*set)[i]) {
                    cp = kOriginals[i];
                    ++found[i];
                }
            }
        }
        // Something in the label mapped to a placeholder: try other ones.
        if (found == substituted) return mapped;
    }
    return std::nullopt;
}

// The ContextJ rules of RFC 5892 appendix A.1 and A.2.
bool joiners_ok(std::u32string_view label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char32_t cp = label[i];
        if (cp != kZwnj && cp != kZwj) continue;
        if (i > 0 && is_virama(label[i - 1])) continue;
        if (cp == kZwj) return false;
        // (Joining_Type:{L,D})(Joining_Type:T)* ZWNJ (Joining_Type:T)*(Joining_Type:{R,D})
        bool before = false;
        for (std::size_t j = i; j-- > 0;) {
            const Joining type = joining_type(label[j]);
            if (type == Joining::T) continue;
            before = type == Joining::L || type == Joining::D;
            break;
        }
        bool after = false;
        for (std::size_t j = i + 1; j < label.size(); ++j) {
            const Joining type = joining_type(label[j]);
            if (type == Joining::T) continue;
            after = type == Joining::R || type == Joining::D;
            break;
        }
        if (!before || !after) return false;
    }
    return true;
}

bool is_rtl_label(std::u32string_view label) {
    for (char32_t cp : label) {
        const Bidi b = bidi_class(cp);
        if (b == Bidi::R || b == Bidi::AL || b == Bidi::AN) return true;
    }
    return false;
}

// The six conditions of RFC 5893 section 2 for one label of a bidi domain name.
bool bidi_rule_ok(std::u32string_view label) {
    if (label.empty()) return true;
    const Bidi first = bidi_class(label[0]);
    const bool rtl = first == Bidi::R || first == Bidi::AL;
    if (!rtl && first != Bidi::L) return false;
    bool has_en = false;
    bool has_an = false;
    Bidi last = first;  // the last class that is not NSM
    for (char32_t cp : label) {
        const Bidi b = bidi_class(cp);
        switch (b) {
            case Bidi::L:
                if (rtl) return false;
                break;
            case Bidi::R:
            case Bidi::AL:
            case Bidi::AN:
                if (!rtl) return false;
                break;
            case Bidi::EN:
            case Bidi::ES:
            case Bidi::CS:
            case Bidi::ET:
            case Bidi::ON:
            case Bidi::BN:
            case Bidi::NSM: break;
            case Bidi::Other: return false;
        }
        has_en = has_en || b == Bidi::EN;
        has_an = has_an || b == Bidi::AN;
        if (b != Bidi::NSM) last = b;
    }
    if (rtl) return (last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN) && !(has_en && has_an);
    return last == Bidi::L || last == Bidi::EN;
}

struct Label {
    std::u32string unicode;  // for the validity checks
    std::string ascii;       // for the result
};

// Processing and ToASCII of one label; nullopt records an error.
std::optional<Label> to_ascii_label(std::u32string_view raw) {
    std::u32string mapped;
    if (is_ascii(raw)) {
        for (char32_t cp : raw) mapped.push_back(cp >= U'A' && cp <= U'Z' ? cp + 0x20 : cp);
    } else {
        auto result = map_label(raw);
        if (!result) return std::nullopt;
        mapped = std::move(*result);
    }
    Label label;
    if (starts_with_xn(mapped)) {
        if (!is_ascii(mapped)) return std::nullopt;
        for (char32_t cp : mapped) label.ascii.push_back(static_cast<char>(cp));
        if (!punycode_decode(std::string_view(label.ascii).substr(4), label.unicode)) return std::nullopt;
        if (label.unicode.empty() || is_ascii(label.unicode) || starts_with_xn(label.unicode)) return std::nullopt;
        // A decoded label must already be mapped and normalised: every code point valid (or a
        // deviation), NFC, no leading combining mark.
        const auto remapped = map_label(label.unicode);
        if (!remapped || *remapped != label.unicode) return std::nullopt;
    } else {
        label.unicode = std::move(mapped);
        if (is_ascii(label.unicode)) {
            for (char32_t cp : label.unicode) label.ascii.push_back(static_cast<char>(cp));
        } else {
            label.ascii = "xn--";
            if (!punycode_encode(label.unicode, label.ascii)) return std::nullopt;
        }
    }
    if (!joiners_ok(label.unicode)) return std::nullopt;
    return label;
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    std::u32string text;
    for (char32_t cp : utf8_decode(domain)) {
        const NewerMapping* newer = newer_mapping(cp);
        if (newer == nullptr) text.push_back(cp);
        else if (newer->to != 0) text.push_back(newer->to);
    }
    std::vector<Label> labels;
    bool bidi_domain = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_label_separator(text[i])) continue;
        auto label = to_ascii_label(std::u32string_view(text).substr(start, i - start));
        if (!label) return std::nullopt;
        bidi_domain = bidi_domain || is_rtl_label(label->unicode);
        labels.push_back(std::move(*label));
        start = i + 1;
    }
    std::string result;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (bidi_domain && !bidi_rule_ok(labels[i].unicode)) return std::nullopt;
        if (i > 0) result.push_back('.');
        result += labels[i].ascii;
    }
    return result;
}

bool is_forbidden_domain_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
            return true;
        default:
            return (c > 0 && c < 0x20) || c == 0x7F;
    }
}

}  // namespace

// Both directions of Punycode are quadratic when written the plain way (a walk over the whole
// label per distinct code point; an insertion into the middle per code point). Labels have no
// length limit here, so both use a Fenwick tree over positions instead: O(n log n).

bool punycode_encode(std::u32string_view input, std::string& output) {
    if (input.size() >= kMaxInt) return false;
    const auto length = static_cast<std::uint32_t>(input.size());
    PositionTree smaller(length);  // positions whose code point is below the one being encoded
    std::vector<std::pair<char32_t, std::uint32_t>> extended;  // (code point, position), non-ASCII
    for (std::uint32_t pos = 0; pos < length; ++pos) {
        if (input[pos] < 0x80) {
            output.push_back(static_cast<char>(input[pos]));
            smaller.set(pos);
        } else {
            extended.emplace_back(input[pos], pos);
        }
    }
    const auto basic = static_cast<std::uint32_t>(length - extended.size());
    if (basic > 0) output.push_back('-');
    std::sort(extended.begin(), extended.end());

    std::uint64_t n = kInitialN;
    std::uint64_t delta = 0;
    std::uint32_t bias = kInitialBias;
    std::uint32_t handled = basic;
    for (std::size_t first = 0; first < extended.size();) {
        const char32_t m = extended[first].first;
        delta += (m - n) * (handled + 1);
        n = m;
        std::uint32_t from = 0;  // the position after the previous code point m
        std::size_t next = first;
        for (; next < extended.size() && extended[next].first == m; ++next) {
            const std::uint32_t pos = extended[next].second;
            delta += smaller.count_before(pos) - smaller.count_before(from);
            if (delta > kMaxInt) return false;
            auto q = static_cast<std::uint32_t>(delta);
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                output.push_back(encode_digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            output.push_back(encode_digit(q));
            bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
            delta = 0;
            ++handled;
            from = pos + 1;
        }
        delta += smaller.count_before(length) - smaller.count_before(from);
        for (std::size_t i = first; i < next; ++i) smaller.set(extended[i].second);
        first = next;
        ++delta;
        ++n;
        if (delta > kMaxInt) return false;
    }
    return true;
}

bool punycode_decode(std::string_view input, std::u32string& output) {
    output.clear();
    // Each code point with the index it was inserted at, in insertion order.
    std::vector<std::pair<std::uint32_t, char32_t>> inserted;
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t i = 0; i < delimiter; ++i) {
            if (static_cast<unsigned char>(input[i]) >= 0x80) return false;
            inserted.emplace_back(static_cast<std::uint32_t>(i), static_cast<unsigned char>(input[i]));
        }
        in = delimiter + 1;
    }
    if (input.size() >= kMaxInt) return false;
    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return false;
            const auto digit = decode_digit(input[in++]);
            if (!digit) return false;
            if (*digit > (kMaxInt - i) / w) return false;
            i += *digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (*digit < t) break;
            if (w > kMaxInt / (kBase - t)) return false;
            w *= kBase - t;
        }
        const auto count = static_cast<std::uint32_t>(inserted.size()) + 1;
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > kMaxInt - n) return false;
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        inserted.emplace_back(i, static_cast<char32_t>(n));
        ++i;
    }
    // The last code point inserted at index i has exactly i code points before it in the result;
    // going backwards, each one takes the (i+1)-th slot still free.
    const auto total = static_cast<std::uint32_t>(inserted.size());
    PositionTree free_slots(total);
    for (std::uint32_t slot = 0; slot < total; ++slot) free_slots.set(slot);
    output.assign(total, U'\0');
    for (std::size_t k = inserted.size(); k-- > 0;) {
        const std::uint32_t slot = free_slots.find_nth(inserted[k].first);
        output[slot] = inserted[k].second;
        free_slots.clear(slot);
    }
    return true;
}

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string result;
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        result.reserve(domain.size());
        for (char c : domain) result.push_back(ascii_lower(c));
    } else {
        // libidn2 takes C strings; a NUL would end the domain early. It is forbidden anyway.
        if (domain.find('\0') != std::string_view::npos) return fail(UrlError::invalid_domain_character);
        auto converted = uts46_to_ascii(domain);
        if (!converted) return fail(UrlError::idna);
        result = std::move(*converted);
    }
    if (result.empty()) return fail(UrlError::empty_host);
    for (char c : result)
        if (is_forbidden_domain_code_point(c)) return fail(UrlError::invalid_domain_character);
    return result;
}

}  // namespace quorvex::http::detail
