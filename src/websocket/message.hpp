#pragma once

// One WebSocket message as the connection exchanges it with its users.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvex::websocket {

/// The code and reason of a Close frame.
struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

enum class MessageKind : std::uint8_t { text, binary, ping, pong, close };

struct WsMessage {
    MessageKind kind = MessageKind::text;
    std::string payload;             ///< text (UTF-8), bytes, or control payload
    std::optional<CloseFrame> close; ///< for `close`: the frame, or none for an empty Close

    static WsMessage text(std::string payload) { return {MessageKind::text, std::move(payload), {}}; }
    static WsMessage binary(std::string payload) { return {MessageKind::binary, std::move(payload), {}}; }
    static WsMessage ping(std::string payload) { return {MessageKind::ping, std::move(payload), {}}; }
    static WsMessage pong(std::string payload) { return {MessageKind::pong, std::move(payload), {}}; }
    static WsMessage close_message(std::optional<CloseFrame> frame) { return {MessageKind::close, {}, std::move(frame)}; }

    friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

}  // namespace quorvex::websocket
