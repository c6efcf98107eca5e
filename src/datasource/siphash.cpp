/*
 * Feeds bytes into a SipHash-1-3 state. write and write_byte pack input little-endian into 64-bit
 * words, and each full word passes through compress for one round. finish pads the partial tail
 * with the total length and runs three more rounds on copies, so it can be called more than once
 * and writing can continue afterwards.
 */
#include "datasource/siphash.hpp"

#include <bit>

namespace quorvex::datasource {
namespace {

// Holds references, so round() updates whichever four words it was built from: the hasher's
// members, or finish's local copies.
struct State {
    std::uint64_t& v0;
    std::uint64_t& v1;
    std::uint64_t& v2;
    std::uint64_t& v3;

    void round() noexcept {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t key0, std::uint64_t key1) noexcept
    : v0_(key0 ^ 0x736f6d6570736575ULL),
      v1_(key1 ^ 0x646f72616e646f6dULL),
      v2_(key0 ^ 0x6c7967656e657261ULL),
      v3_(key1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t message) noexcept {
    v3_ ^= message;
    State{v0_, v1_, v2_, v3_}.round();
    v0_ ^= message;
}

void SipHasher13::write_byte(std::uint8_t byte) noexcept {
    // With tail_size_ at 3, the byte lands in bits 24 to 31.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_size_);
    ++length_;
    if (++tail_size_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_size_ = 0;
    }
}

void SipHasher13::write(std::string_view bytes) noexcept {
    std::size_t i = 0;
    // Fill up a partial word first, then take whole words straight from the input.
    while (tail_size_ != 0 && i < bytes.size()) write_byte(static_cast<std::uint8_t>(bytes[i++]));
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            word |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i + k])) << (8 * k);
        }
        compress(word);
        length_ += 8;
    }
    while (i < bytes.size()) write_byte(static_cast<std::uint8_t>(bytes[i++]));
}

std::uint64_t SipHasher13::finish() const noexcept {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    State state{v0, v1, v2, v3};
    // Only the length's low byte fits: 300 bytes put 0x2C in the top byte, above the 4 tail bytes.
    const std::uint64_t last = ((length_ & 0xFFU) << 56) | tail_;
    v3 ^= last;
    state.round();
    v0 ^= last;
    v2 ^= 0xFF;
    state.round();
    state.round();
    state.round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quorvex::datasource
