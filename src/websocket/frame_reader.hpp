#pragma once

// The receive side of a connection without the I/O: a receive buffer that the socket fills and
// `next()` that takes one event out of it (a whole message, a control frame, or a violation).
// Fragmented messages are assembled here, with control frames passing between the fragments;
// text is checked as UTF-8 fragment by fragment, so a bad byte fails the message early.
//
// Pure and single-threaded: whoever holds the reader (the connection's consumer) calls it.
// Because the buffer is parsed by plain functions, a complete message that is already buffered
// can be taken out on any thread that holds the consumer's turn, without any I/O.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "websocket/error.hpp"
#include "websocket/frame.hpp"
#include "websocket/message.hpp"

namespace quorvex::websocket {

struct ReadEvent {
    enum class Kind : std::uint8_t { need_more, text, binary, ping, pong, close, error };
    Kind kind = Kind::need_more;
    std::string payload;
    /// From next_in_place(), for `text` and `binary` (whose `payload` stays empty then): the
    /// message's bytes where the reader holds them, valid until the reader is used again.
    std::string_view message;
    std::optional<CloseFrame> close;  ///< for `close`
    std::optional<ClientError> error; ///< for `error`
};

class FrameReader {
public:
    /// Spare bytes kept after the data, so that parsers that read in wide blocks may run to the end.
    static constexpr std::size_t kPadding = 64;

    explicit FrameReader(FrameLimits limits = {}) : limits_(limits) {}

    /// Writable space of at least `min_size` bytes after the buffered data; fill, then commit().
    std::span<std::uint8_t> prepare(std::size_t min_size);
    void commit(std::size_t count) noexcept { end_ += count; }
    /// Appends bytes (prepare + copy + commit).
    void append(std::span<const std::uint8_t> bytes);

    /// The next event from the buffered bytes. After an `error` event every call returns it again.
    ReadEvent next();
    /// The same, with a text or binary message left in place (see ReadEvent::message): no copy.
    ReadEvent next_in_place();

    /// Bytes received and not yet taken as events.
    std::size_t buffered() const noexcept { return end_ - begin_; }
    /// Frees the buffer when it holds nothing and is larger than `keep` bytes (after a burst).
    void shrink(std::size_t keep = 0) noexcept;

private:
    ReadEvent read(bool in_place);
    ReadEvent fail(ClientError error);

    FrameLimits limits_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;

    // A fragmented message being assembled.
    std::optional<Opcode> fragmented_;
    std::string fragments_;
    std::string assembled_;  ///< the last fragmented message taken in place
    Utf8Validator utf8_;
    std::optional<ClientError> failed_;
};

}  // namespace quorvex::websocket
