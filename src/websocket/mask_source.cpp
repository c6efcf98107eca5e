#include "websocket/mask_source.hpp"

#include <openssl/rand.h>

#include "support/random_seed.hpp"

namespace quorvex::websocket {

std::uint32_t MaskSource::next() noexcept {
    if (used_ == batch_.size()) refill();
    return batch_[used_++];
}

void MaskSource::refill() noexcept {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(batch_.data()), static_cast<int>(sizeof batch_)) != 1) {
        // OpenSSL's generator could not seed itself: take the keys from the kernel directly.
        for (auto& key : batch_) key = static_cast<std::uint32_t>(random_seed());
    }
    used_ = 0;
}

}  // namespace quorvex::websocket
