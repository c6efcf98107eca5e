#pragma once

// The WHATWG encoding data the text decoder needs. The definitions are generated at build time
// by tools/gen_encoding_tables.py from data/whatwg-encoding/ (encoding_tables.cpp in the build
// tree). In every index a code point of 0 means "no entry": no index maps a pointer to U+0000.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/text_decoder.hpp"

namespace quorvex::http::detail {

/// Single-byte encodings run from Encoding::ibm866 to Encoding::x_mac_cyrillic.
inline constexpr std::size_t kSingleByteEncodingCount =
    static_cast<std::size_t>(Encoding::x_mac_cyrillic) - static_cast<std::size_t>(Encoding::ibm866) + 1;

/// Row (encoding - ibm866): the code point of byte 0x80 + column.
extern const std::uint16_t kSingleByteIndexes[kSingleByteEncodingCount][128];

/// Pointer to code point, from pointer 0 up to the index's last pointer.
extern const std::span<const std::uint16_t> kIndexGb18030;
extern const std::span<const std::uint32_t> kIndexBig5;  // has code points above U+FFFF
extern const std::span<const std::uint16_t> kIndexJis0208;
extern const std::span<const std::uint16_t> kIndexJis0212;
extern const std::span<const std::uint16_t> kIndexEucKr;

/// One row of index gb18030 ranges, sorted by pointer (and so by code point).
struct Gb18030Range {
    std::uint32_t pointer;
    std::uint32_t code_point;
};
extern const std::span<const Gb18030Range> kIndexGb18030Ranges;

/// Every label of every encoding, lower case, sorted by label (byte order).
struct EncodingLabel {
    std::string_view label;
    Encoding encoding;
};
extern const std::span<const EncodingLabel> kEncodingLabels;

/// The index code point for `pointer`, 0 when the index has none.
template <typename T>
constexpr std::uint32_t index_code_point(std::span<const T> index, std::uint32_t pointer) noexcept {
    return pointer < index.size() ? index[pointer] : 0;
}

}  // namespace quorvex::http::detail
