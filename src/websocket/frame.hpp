#pragma once

// RFC 6455 framing as pure functions over byte buffers: parsing a frame header, encoding a
// (masked) client frame, and validating UTF-8 incrementally. No I/O here; the frame reader
// (frame_reader.hpp) assembles messages from these pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "websocket/error.hpp"
#include "websocket/message.hpp"

namespace quorvex::websocket {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

inline bool is_control(Opcode opcode) noexcept { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

/// The size limits of what the reader accepts.
struct FrameLimits {
    static constexpr std::size_t kMaxMessageSize = 64u << 20;
    static constexpr std::size_t kMaxFrameSize = 16u << 20;
    std::size_t max_message_size = kMaxMessageSize;
    std::size_t max_frame_size = kMaxFrameSize;
};

struct FrameHeader {
    bool fin = true;
    Opcode opcode = Opcode::text;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t payload_length = 0;
    std::size_t header_length = 0;  ///< bytes before the payload
};

/// The outcome of parsing a header: not enough bytes yet, a header, or a violation.
struct HeaderParse {
    enum class Status : std::uint8_t { need_more, header, error };
    Status status = Status::need_more;
    FrameHeader header;
    std::optional<ClientError> error;
};

/// Parses the frame header at the start of `bytes` as a client receives it: unmasked, no reserved
/// bits, known opcodes, control frames final and at most 125 bytes, a length the limits allow.
HeaderParse parse_frame_header(std::span<const std::uint8_t> bytes, const FrameLimits& limits);

/// Appends one frame with the payload masked by `mask_key` (client frames are always masked).
void encode_frame(std::string& out, Opcode opcode, std::string_view payload, std::uint32_t mask_key, bool fin = true);

/// XORs `data` with the 4-byte mask, starting at mask position `offset`.
void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> mask, std::size_t offset = 0) noexcept;

/// The payload of a Close frame: nothing, or a code and a reason, as a receiver checks it.
/// Errors: a 1-byte payload or a code that may not be sent is a protocol error; a reason that is
/// not UTF-8 an UTF-8 error.
struct CloseParse {
    std::optional<CloseFrame> frame;
    std::optional<ClientError> error;
};
CloseParse parse_close_payload(std::string_view payload);

/// The payload of a Close frame we send.
std::string close_payload(const std::optional<CloseFrame>& frame);

/// Incremental UTF-8 validation: feed chunks in order, then ask whether the text ended on a whole
/// character. A chunk may split a character.
class Utf8Validator {
public:
    /// False once an invalid sequence has been seen (it stays false).
    bool feed(std::string_view chunk) noexcept;
    bool complete() const noexcept { return state_ == 0; }
    void reset() noexcept { state_ = 0; }

private:
    std::uint32_t state_ = 0;
};

bool is_valid_utf8(std::string_view text) noexcept;

/// `bytes` as text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvex::websocket
