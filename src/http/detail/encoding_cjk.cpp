// Decoders of the multi-byte legacy encodings, step for step as the WHATWG Encoding Standard
// writes them. The whole input is at hand, so "restore bytes to the input" is a step back of the
// read position: the restored bytes are always the ones read last. End of input is handled as
// the standard's end-of-queue item, which a decoder may see more than once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/detail/encoding_support.hpp"
#include "http/detail/encoding_tables.hpp"

namespace quorvex::http::detail {
namespace {

// Both bounds are inclusive, as the standard's byte ranges are.
constexpr bool in_range(unsigned byte, unsigned low, unsigned high) noexcept { return byte >= low && byte <= high; }

/// Appends the ASCII run that starts at `position` and returns the position after it.
std::size_t copy_ascii(std::string& out, const unsigned char* bytes, std::size_t position, std::size_t size) {
    // Every caller reaches this only when bytes[position] is below 0x80, so the run is never empty
    // and the decoding loop always advances.
    const std::size_t end = skip_ascii(bytes, position, size);
    out.append(reinterpret_cast<const char*>(bytes) + position, end - position);
    return end;
}

/// Index gb18030 ranges code point; 0 for null.
std::uint32_t gb18030_ranges_code_point(std::uint32_t pointer) noexcept {
    // Pointers from 39420 to 188999 and above 1237575 have no code point, and 7457 is answered
    // directly instead of through the table.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    const auto ranges = kIndexGb18030Ranges;
    // The last row whose pointer is <= pointer; the first row has pointer 0.
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), pointer,
                                        [](std::uint32_t p, const Gb18030Range& row) { return p < row.pointer; });
    // Stepping back from upper_bound stays in range because the first row's pointer is 0. A row's
    // code points run on in step with its pointers, so for a row (100, 0x1000) pointer 103 gives
    // 0x1003.
    const Gb18030Range& row = *(after - 1);
    return row.code_point + (pointer - row.pointer);
}

/// The loop that Big5, Shift_JIS and EUC-KR share. ASCII runs are copied in bulk; `single(byte,
/// out)` handles a byte outside a pair and returns it when it is a lead byte (0 otherwise);
/// `pair(lead, byte, out)` appends the character of a two-byte sequence, or returns false, and
/// then the sequence is an error and an ASCII trail byte is read again on its own.
template <class Single, class Pair>
std::string decode_double_byte(std::string_view input, Single single, Pair pair) {
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    // Only a hint: an invalid byte becomes three bytes of U+FFFD, and a pair mapping above U+FFFF
    // becomes four.
    out.reserve(size + size / 2);
    // 0 means no lead byte is pending; every lead returned by single() is at least 0x81, so 0
    // never stands for a real lead.
    unsigned leading = 0;
    std::size_t i = 0;
    while (true) {
        if (i == size) {
            // An unfinished pair at end of input becomes one U+FFFD.
            if (leading != 0) append_replacement(out);
            return out;
        }
        // Bulk copying happens only between characters; an ASCII byte after a lead must reach
        // pair() as a trail.
        if (leading == 0 && bytes[i] < 0x80) {
            i = copy_ascii(out, bytes, i, size);
            continue;
        }
        const unsigned byte = bytes[i++];
        if (leading == 0) {
            leading = single(byte, out);
            continue;
        }
        const unsigned lead = leading;
        // Cleared before pair() runs, so a failing pair leaves the decoder at a character
        // boundary.
        leading = 0;
        if (pair(lead, byte, out)) continue;
        // An ASCII trail is stepped back over and copied on the next pass after the U+FFFD; a
        // non-ASCII trail is swallowed by the error. In Big5, 0x81 0x30 gives U+FFFD then '0'.
        if (byte < 0x80) --i;
        append_replacement(out);
    }
}

/// Appends `code_point` unless it is 0 (no character); true when it appended.
bool append_if_found(std::string& out, std::uint32_t code_point) {
    // Relies on the tables' rule that 0 means no entry.
    if (code_point == 0) return false;
    append_code_point(out, code_point);
    return true;
}

}  // namespace

// Unlike the shared loop it keeps up to three pending bytes, since a sequence here is one, two or
// four bytes long.
std::string decode_gb18030(std::string_view input) {
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    out.reserve(size + size / 2);
    // Each holds a pending byte or 0 when absent; a four-byte sequence is first 0x81..0xFE, second
    // 0x30..0x39, third 0x81..0xFE, then a final 0x30..0x39.
    unsigned first = 0, second = 0, third = 0;
    std::size_t i = 0;
    while (true) {
        if (i == size) {
            // Any unfinished sequence becomes a single U+FFFD, and its bytes are not read again.
            if (first != 0 || second != 0 || third != 0) append_replacement(out);
            return out;
        }
        if (first == 0 && bytes[i] < 0x80) {
            i = copy_ascii(out, bytes, i, size);
            continue;
        }
        const unsigned byte = bytes[i++];
        if (third != 0) {
            if (!in_range(byte, 0x30, 0x39)) {
                // Stepping back three puts i on the second byte, so only first is dropped and the
                // rest is decoded again as fresh input after the U+FFFD.
                i -= 3;  // restore second, third, byte
                first = second = third = 0;
                append_replacement(out);
                continue;
            }
            const std::uint32_t code_point = gb18030_ranges_code_point(
                (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) + (third - 0x81) * 10 + byte - 0x30);
            first = second = third = 0;
            if (code_point == 0) {
                append_replacement(out);
            } else {
                append_code_point(out, code_point);
            }
            continue;
        }
        if (second != 0) {
            if (in_range(byte, 0x81, 0xFE)) {
                third = byte;
                continue;
            }
            // Stepping back two re-reads second and the failing byte; only first is dropped.
            i -= 2;  // restore second, byte
            first = second = 0;
            append_replacement(out);
            continue;
        }
        if (first != 0) {
            if (in_range(byte, 0x30, 0x39)) {
                second = byte;
                continue;
            }
            const unsigned leading = first;
            first = 0;
            std::uint32_t code_point = 0;
            if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE)) {
                const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
                // Each lead has 190 trail values, 0x40..0x7E then 0x80..0xFE; offset 0x41 closes
                // the gap at 0x7F, so 0x81 0x80 is pointer 0x80 - 0x41 = 63.
                code_point = index_code_point(kIndexGb18030, (leading - 0x81) * 190 + (byte - offset));
            }
            if (code_point != 0) {
                append_code_point(out, code_point);
                continue;
            }
            // Same rule as the shared loop: an ASCII trail is re-read on its own after the U+FFFD.
            if (byte < 0x80) --i;
            append_replacement(out);
            continue;
        }
        // A lone 0x80 maps to U+20AC without a table; 0xFF is an error by itself.
        if (byte == 0x80) {
            append_code_point(out, 0x20AC);
        } else if (in_range(byte, 0x81, 0xFE)) {
            first = byte;
        } else {
            append_replacement(out);
        }
    }
}

std::string decode_big5(std::string_view input) {
    const auto single = [](unsigned byte, std::string& out) -> unsigned {
        // 0x80 and 0xFF are not leads and are errors on their own.
        if (in_range(byte, 0x81, 0xFE)) return byte;
        append_replacement(out);
        return 0;
    };
    const auto pair = [](unsigned lead, unsigned byte, std::string& out) {
        if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0xA1, 0xFE)) return false;
        const unsigned offset = byte < 0x7F ? 0x40 : 0x62;
        // Each lead has 157 trail values, 63 from 0x40..0x7E then 94 from 0xA1..0xFE; offset 0x62
        // makes 0xA1 follow 0x7E, so 0x81 0xA1 is pointer 63.
        const std::uint32_t pointer = (lead - 0x81) * 157 + (byte - offset);
        // Four pointers stand for a base letter and a combining mark.
        switch (pointer) {
            case 1133: out.append("\xC3\x8A\xCC\x84"); return true;  // U+00CA U+0304
            case 1135: out.append("\xC3\x8A\xCC\x8C"); return true;  // U+00CA U+030C
            case 1164: out.append("\xC3\xAA\xCC\x84"); return true;  // U+00EA U+0304
            case 1166: out.append("\xC3\xAA\xCC\x8C"); return true;  // U+00EA U+030C
            default: return append_if_found(out, index_code_point(kIndexBig5, pointer));
        }
    };
    return decode_double_byte(input, single, pair);
}

std::string decode_euc_jp(std::string_view input) {
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    out.reserve(size + size / 2);
    unsigned leading = 0;
    // Set by a 0x8F prefix to pick kIndexJis0212 for the pair that follows, and cleared after
    // every pair attempt.
    bool jis0212 = false;
    std::size_t i = 0;
    while (true) {
        if (i == size) {
            if (leading != 0) append_replacement(out);
            return out;
        }
        if (leading == 0 && bytes[i] < 0x80) {
            i = copy_ascii(out, bytes, i, size);
            continue;
        }
        const unsigned byte = bytes[i++];
        if (leading == 0x8E && in_range(byte, 0xA1, 0xDF)) {
            leading = 0;
            // Computed without a table: 0xA1 gives U+FF61 and 0xDF gives U+FF9F.
            append_code_point(out, 0xFF61 - 0xA1 + byte);
            continue;
        }
        if (leading == 0x8F && in_range(byte, 0xA1, 0xFE)) {
            jis0212 = true;
            // The byte after 0x8F becomes the lead of the pair, so a three-byte sequence passes
            // through leading twice.
            leading = byte;
            continue;
        }
        if (leading != 0) {
            const unsigned lead = leading;
            leading = 0;
            std::uint32_t code_point = 0;
            // A 0x8E or 0x8F prefix followed by a byte outside its range lands here with a lead
            // below 0xA1, finds no table and fails.
            if (in_range(lead, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
                // Both bytes range over 0xA1..0xFE, which gives 94 trail values per lead.
                const std::uint32_t pointer = (lead - 0xA1) * 94 + byte - 0xA1;
                code_point = index_code_point(jis0212 ? kIndexJis0212 : kIndexJis0208, pointer);
            }
            jis0212 = false;
            if (code_point != 0) {
                append_code_point(out, code_point);
                continue;
            }
            // An ASCII trail is re-read on its own after the U+FFFD.
            if (byte < 0x80) --i;
            append_replacement(out);
            continue;
        }
        if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE)) {
            leading = byte;
        } else {
            append_replacement(out);
        }
    }
}

std::string decode_iso_2022_jp(std::string_view input) {
    // The first four states are output states that an escape sets; the last three hold the decoder
    // inside a pair or an escape sequence.
    enum class State { ascii, roman, katakana, leading_byte, trailing_byte, escape_start, escape };
    const unsigned char* bytes = byte_data(input);
    const std::size_t size = input.size();
    std::string out;
    out.reserve(size + size / 2);
    State state = State::ascii;
    // The state the last escape selected, which is restored when an escape fails.
    State output_state = State::ascii;
    unsigned leading = 0;
    // True just after an escape matched and before any byte was decoded; a second escape in that
    // window adds U+FFFD.
    bool output = false;
    std::size_t i = 0;
    while (true) {
        const bool end = i == size;
        // End of input is read as byte 0 with end set, so each state handles it in its own case; a
        // state that steps back sees end again on the next pass.
        const unsigned byte = end ? 0 : bytes[i++];
        switch (state) {
            case State::ascii:
            case State::roman:
            case State::katakana:
            case State::leading_byte:
                if (end) return out;
                if (byte == 0x1B) {
                    state = State::escape_start;
                    break;
                }
                output = false;
                // 0x0E and 0x0F are errors even in the ascii state.
                if (state == State::ascii && byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
                    out.push_back(static_cast<char>(byte));
                } else if (state == State::roman && byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
                    if (byte == 0x5C) {
                        append_code_point(out, 0xA5);
                    } else if (byte == 0x7E) {
                        append_code_point(out, 0x203E);
                    } else {
                        out.push_back(static_cast<char>(byte));
                    }
                } else if (state == State::katakana && in_range(byte, 0x21, 0x5F)) {
                    // 0x21 gives U+FF61 and 0x5F gives U+FF9F.
                    append_code_point(out, 0xFF61 - 0x21 + byte);
                } else if (state == State::leading_byte && in_range(byte, 0x21, 0x7E)) {
                    leading = byte;
                    state = State::trailing_byte;
                } else {
                    append_replacement(out);
                }
                break;
            case State::trailing_byte:
                if (byte == 0x1B && !end) {
                    state = State::escape_start;
                    // An escape in the middle of a pair turns the pending lead into U+FFFD, and
                    // the escape is then processed.
                    append_replacement(out);
                    break;
                }
                state = State::leading_byte;
                // The state returns to leading_byte whatever comes next; at end of input the
                // pending lead becomes U+FFFD and the next pass returns.
                if (!end && in_range(byte, 0x21, 0x7E)) {
                    const std::uint32_t code_point =
                        index_code_point(kIndexJis0208, (leading - 0x21) * 94 + byte - 0x21);
                    if (code_point != 0) {
                        append_code_point(out, code_point);
                        break;
                    }
                }
                append_replacement(out);
                break;
            case State::escape_start:
                if (!end && (byte == 0x24 || byte == 0x28)) {
                    // leading holds the '$' or '(' until the escape's final byte arrives.
                    leading = byte;
                    state = State::escape;
                    break;
                }
                // The ESC itself is dropped; any other following byte is decoded again in the
                // output state after the U+FFFD.
                if (!end) --i;
                output = false;
                state = output_state;
                append_replacement(out);
                break;
            case State::escape: {
                const unsigned lead = leading;
                leading = 0;
                bool matched = true;
                State next = State::ascii;
                if (end) {
                    matched = false;
                } else if (lead == 0x28 && byte == 0x42) {
                    next = State::ascii;
                } else if (lead == 0x28 && byte == 0x4A) {
                    next = State::roman;
                } else if (lead == 0x28 && byte == 0x49) {
                    next = State::katakana;
                } else if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) {
                    next = State::leading_byte;
                } else {
                    matched = false;
                }
                if (matched) {
                    state = output_state = next;
                    // Two escape sequences in a row with nothing between them are an error.
                    if (output) append_replacement(out);
                    output = true;
                    break;
                }
                // At end i was not advanced, so one step back re-reads the '$' or '('; otherwise
                // that byte and the failing byte are both re-read.
                i -= end ? 1 : 2;  // restore leading (and byte)
                output = false;
                state = output_state;
                append_replacement(out);
                break;
            }
        }
    }
}

std::string decode_shift_jis(std::string_view input) {
    const auto single = [](unsigned byte, std::string& out) -> unsigned {
        // 0x80 maps to U+0080 unchanged, 0xA1..0xDF give U+FF61 onward, and 0xA0 and 0xFD..0xFF
        // are errors.
        if (byte == 0x80) {
            append_code_point(out, 0x80);
        } else if (in_range(byte, 0xA1, 0xDF)) {
            append_code_point(out, 0xFF61 - 0xA1 + byte);
        } else if (in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC)) {
            return byte;
        } else {
            append_replacement(out);
        }
        return 0;
    };
    const auto pair = [](unsigned lead, unsigned byte, std::string& out) {
        if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0x80, 0xFC)) return false;
        const unsigned offset = byte < 0x7F ? 0x40 : 0x41;
        const unsigned lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
        // Each lead has 188 trail values; lead offset 0xC1 makes the 0xE0 leads continue after
        // 0x9F, whose row is 30, so lead 0xE0 is row 31.
        const std::uint32_t pointer = (lead - lead_offset) * 188 + byte - offset;
        if (in_range(pointer, 8836, 10715)) {
            // End-user-defined characters: the Private Use Area, as Windows has it.
            append_code_point(out, 0xE000 - 8836 + pointer);
            return true;
        }
        return append_if_found(out, index_code_point(kIndexJis0208, pointer));
    };
    return decode_double_byte(input, single, pair);
}

std::string decode_euc_kr(std::string_view input) {
    const auto single = [](unsigned byte, std::string& out) -> unsigned {
        if (in_range(byte, 0x81, 0xFE)) return byte;
        append_replacement(out);
        return 0;
    };
    const auto pair = [](unsigned lead, unsigned byte, std::string& out) {
        // Trail values run from 0x41 to 0xFE with no gap, 190 per lead; a failing ASCII trail is
        // re-read by the shared loop.
        return in_range(byte, 0x41, 0xFE) &&
               append_if_found(out, index_code_point(kIndexEucKr, (lead - 0x81) * 190 + (byte - 0x41)));
    };
    return decode_double_byte(input, single, pair);
}

}  // namespace quorvex::http::detail
