#pragma once

// SipHash-1-3 (one compression round, three finalisation rounds) with a streaming interface, so a
// value can be hashed piece by piece without first joining its parts.

#include <cstdint>
#include <string_view>

namespace quorvex::datasource {

class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t key0 = 0, std::uint64_t key1 = 0) noexcept;

    void write(std::string_view bytes) noexcept;
    void write_byte(std::uint8_t byte) noexcept;
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t message) noexcept;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;      ///< bytes not yet forming a full 8-byte word, little-endian
    std::uint32_t tail_size_ = 0;  ///< how many bytes `tail_` holds (0..7)
    std::uint64_t length_ = 0;     ///< total bytes written
};

}  // namespace quorvex::datasource
