#include "websocket/decoded_stream.hpp"

#include "runtime/log.hpp"

namespace quorvex::websocket {

void SkipCounter::count_failure(std::uint64_t connection, bool binary, const DecodeError& error) {
    // Requests of one stream run one at a time, so failures arrive in order.
    if (connection_.exchange(connection) != connection) skipped_.store(0);
    const std::int32_t skipped = skipped_.fetch_add(1) + 1;
    if (binary) {
        QUORVEX_LOG(warn, "quorvex_websocket",
                    "Failed to deserialize message (skipped " + std::to_string(skipped) + "): " + error.text);
    }
}

}  // namespace quorvex::websocket
