#pragma once

// Masking keys for client frames. A key must be unpredictable to anyone on the path (a key that can
// be guessed lets a hostile page shape the masked bytes an intermediary sees), so the keys come from
// OpenSSL's CSPRNG; they are drawn a batch at a time so that a frame costs a copy, not a call into it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvex::websocket {

class MaskSource {
public:
    /// The next 32-bit masking key.
    std::uint32_t next() noexcept;

private:
    void refill() noexcept;

    std::array<std::uint32_t, 64> batch_{};
    std::size_t used_ = batch_.size();
};

}  // namespace quorvex::websocket
