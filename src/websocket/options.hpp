#pragma once

// The fixed settings of WebSocket connections. Entry points take these options with the constants
// as defaults; tests shorten the long timers.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "websocket/frame.hpp"
#include "websocket/outgoing_queue.hpp"

namespace quorvex::websocket {

struct ConnectionOptions {
    static constexpr std::chrono::milliseconds kSilenceLimit{45'000};
    static constexpr std::chrono::milliseconds kBackoffUnit{1'000};
    static constexpr std::uint64_t kBackoffInitial = 1;
    static constexpr std::uint64_t kBackoffCap = 60;

    /// A consumer waiting this long without any frame ends the connection.
    std::chrono::milliseconds silence_limit = kSilenceLimit;
    /// Shared places of the outgoing queue (each sender handle adds one of its own).
    std::size_t queue_buffer = OutgoingQueue::kBuffer;
    /// Reconnect waits: `backoff` units, starting at `backoff_initial`, doubled after every wait up
    /// to `backoff_cap`; the logs name the count ("Try again in 4 second").
    std::chrono::milliseconds backoff_unit = kBackoffUnit;
    std::uint64_t backoff_initial = kBackoffInitial;
    std::uint64_t backoff_cap = kBackoffCap;
    FrameLimits limits;
    /// Besides the protocol's echo of every ping, the read loop queues an empty pong. A
    /// conformance test peer that counts pongs turns it off.
    bool empty_pong_per_ping = true;
};

}  // namespace quorvex::websocket
