#pragma once

// The errors of the WebSocket component, in three layers:
// - ClientError: what our own RFC 6455 client layer reports (connect, TLS, framing, limits);
// - SendError: the outgoing queue refusing a message;
// - Error: the component's error, which wraps the two above or carries its own texts.
// Each has its display text (to_string) and a debug rendering (debug_string) in which texts are
// quoted, variants are named and fields are written as "name: value".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvex::websocket {

/// A failure of the client layer. The display texts are fixed; `detail` carries the nested text
/// for the kinds that have one.
struct ClientError {
    enum class Kind : std::uint8_t {
        connection_closed,   ///< "Connection closed normally"
        already_closed,      ///< "Trying to work with closed connection"
        io,                  ///< "IO error: " + detail
        tls,                 ///< "TLS error: " + detail
        capacity,            ///< "Space limit exceeded: " + detail
        protocol,            ///< "WebSocket protocol error: " + detail
        write_buffer_full,   ///< "Write buffer is full"
        utf8,                ///< "UTF-8 encoding error"
        attack_attempt,      ///< "Attack attempt detected"
        url,                 ///< "URL error: " + detail
        http,                ///< "HTTP error: " + status
        http_format,         ///< "HTTP format error: " + detail
    };

    Kind kind;
    std::string detail;
    std::uint16_t status = 0;  ///< for `http`

    static ClientError io(std::string detail) { return {Kind::io, std::move(detail)}; }
    static ClientError tls(std::string detail) { return {Kind::tls, std::move(detail)}; }
    static ClientError capacity(std::string detail) { return {Kind::capacity, std::move(detail)}; }
    static ClientError protocol(std::string detail) { return {Kind::protocol, std::move(detail)}; }
    static ClientError url(std::string detail) { return {Kind::url, std::move(detail)}; }
    static ClientError http_format(std::string detail) { return {Kind::http_format, std::move(detail)}; }
    static ClientError utf8() { return {Kind::utf8, {}}; }

    /// An operating-system error as "<description> (os error <n>)".
    static ClientError from_errno(int code);

    friend bool operator==(const ClientError&, const ClientError&) = default;
};

std::string to_string(const ClientError& error);
std::string debug_string(const ClientError& error);

/// Why the outgoing queue refused a message.
enum class SendError : std::uint8_t {
    full,          ///< "send failed because channel is full" (only a send that may not wait)
    disconnected,  ///< "send failed because receiver is gone"
};

std::string_view to_string(SendError error) noexcept;
std::string debug_string(SendError error);

/// A failure the JSON reader (or any decoder of messages) reported: its display text and its
/// debug rendering, taken when the failure happened.
struct DecodeError {
    std::string text;
    std::string debug;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

/// The component's error. Display texts: see to_string.
class Error {
public:
    struct SendWSMessage { SendError error; };
    struct ConnectFailed { ClientError error; };
    struct ConnectRejected { std::uint16_t status; std::string reason; };
    struct ConnectionClosed { std::string reason; };
    struct Deserialization { DecodeError error; };
    struct Unknown { std::string msg; };
    using Variant = std::variant<SendWSMessage, ConnectFailed, ConnectRejected, ConnectionClosed,
                                 Deserialization, Unknown>;

    Error(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

    static Error send_ws_message(SendError error) { return Error(Variant(SendWSMessage{error})); }
    static Error connect_failed(ClientError error) { return Error(Variant(ConnectFailed{std::move(error)})); }
    static Error connect_rejected(std::uint16_t status, std::string reason) {
        return Error(Variant(ConnectRejected{status, std::move(reason)}));
    }
    static Error connection_closed(std::string reason) { return Error(Variant(ConnectionClosed{std::move(reason)})); }
    static Error deserialization(DecodeError error) { return Error(Variant(Deserialization{std::move(error)})); }
    static Error unknown(std::string msg) { return Error(Variant(Unknown{std::move(msg)})); }

    const Variant& value() const noexcept { return value_; }

private:
    Variant value_;
};

/// "Failed sending websocket message: ...", "Failed to connect: ...", "Connection rejected: ...",
/// "Connection closed: ...", "Failed to deserialize message: ...", "Unknown error: ...".
std::string to_string(const Error& error);
/// `ConnectRejected { status: 403, reason: "Forbidden" }`, `Unknown { msg: "..." }`, ...
std::string debug_string(const Error& error);

}  // namespace quorvex::websocket
