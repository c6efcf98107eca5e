/*
 * Turns the component's three error layers into text. Each ClientError kind gets a fixed display
 * message, with its nested detail or HTTP status appended where the kind carries one, and a debug
 * form that names the variant and quotes its texts. SendError and each alternative of Error get
 * the same two renderings. The Error renderings dispatch with std::visit over the variant and
 * reuse the ClientError and SendError functions for the alternatives that wrap them, so a
 * ConnectFailed of kind io displays as "Failed to connect: IO error: ...".
 */
#include "websocket/error.hpp"

#include <cstring>

#include "datasource/debug_quote.hpp"

namespace quorvex::websocket {
namespace {

// Maps each kind to the variant name used as the prefix of debug_string; this name never includes
// the detail or the status.
std::string_view client_error_name(ClientError::Kind kind) {
    using Kind = ClientError::Kind;
    switch (kind) {
        case Kind::connection_closed: return "ConnectionClosed";
        case Kind::already_closed: return "AlreadyClosed";
        case Kind::io: return "Io";
        case Kind::tls: return "Tls";
        case Kind::capacity: return "Capacity";
        case Kind::protocol: return "Protocol";
        case Kind::write_buffer_full: return "WriteBufferFull";
        case Kind::utf8: return "Utf8";
        case Kind::attack_attempt: return "AttackAttempt";
        case Kind::url: return "Url";
        case Kind::http: return "Http";
        case Kind::http_format: return "HttpFormat";
    }
    // Reached only for a value outside the enumerators, such as one cast from an out-of-range
    // integer.
    return "Unknown";
}

}  // namespace

ClientError ClientError::from_errno(int code) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // The result is always of kind io, with the number appended to the system text, as in "... (os
    // error 2)".
    return io(std::string(text) + " (os error " + std::to_string(code) + ")");
}

std::string to_string(const ClientError& error) {
    using Kind = ClientError::Kind;
    switch (error.kind) {
        case Kind::connection_closed: return "Connection closed normally";
        case Kind::already_closed: return "Trying to work with closed connection";
        case Kind::io: return "IO error: " + error.detail;
        case Kind::tls: return "TLS error: " + error.detail;
        case Kind::capacity: return "Space limit exceeded: " + error.detail;
        case Kind::protocol: return "WebSocket protocol error: " + error.detail;
        case Kind::write_buffer_full: return "Write buffer is full";
        case Kind::utf8: return "UTF-8 encoding error";
        case Kind::attack_attempt: return "Attack attempt detected";
        case Kind::url: return "URL error: " + error.detail;
        // This kind ignores detail and shows only the numeric status: 404 gives "HTTP error: 404".
        case Kind::http: return "HTTP error: " + std::to_string(error.status);
        case Kind::http_format: return "HTTP format error: " + error.detail;
    }
    // A value outside the enumerators gives empty text.
    return {};
}

std::string debug_string(const ClientError& error) {
    using Kind = ClientError::Kind;
    std::string out(client_error_name(error.kind));
    // Only the kinds whose display text carries detail show it here, quoted by debug_quoted. The
    // http kind shows its status unquoted, as in "Http(404)", and every other kind prints its bare
    // name, such as "Utf8".
    switch (error.kind) {
        case Kind::io:
        case Kind::tls:
        case Kind::capacity:
        case Kind::protocol:
        case Kind::url:
        case Kind::http_format: return out + "(" + datasource::debug_quoted(error.detail) + ")";
        case Kind::http: return out + "(" + std::to_string(error.status) + ")";
        default: return out;
    }
}

std::string_view to_string(SendError error) noexcept {
    // Any value other than full is rendered with the disconnected text.
    return error == SendError::full ? "send failed because channel is full" : "send failed because receiver is gone";
}

std::string debug_string(SendError error) {
    return error == SendError::full ? "SendError { kind: Full }" : "SendError { kind: Disconnected }";
}

std::string to_string(const Error& error) {
    struct Visitor {
        std::string operator()(const Error::SendWSMessage& e) const {
            return "Failed sending websocket message: " + std::string(to_string(e.error));
        }
        std::string operator()(const Error::ConnectFailed& e) const { return "Failed to connect: " + to_string(e.error); }
        std::string operator()(const Error::ConnectRejected& e) const { return "Connection rejected: " + e.reason; }
        std::string operator()(const Error::ConnectionClosed& e) const { return "Connection closed: " + e.reason; }
        std::string operator()(const Error::Deserialization& e) const {
            return "Failed to deserialize message: " + e.error.text;
        }
        std::string operator()(const Error::Unknown& e) const { return "Unknown error: " + e.msg; }
    };
    // std::visit calls the operator matching the held alternative, so each alternative added to
    // Error::Variant needs an operator here or this fails to compile.
    return std::visit(Visitor{}, error.value());
}

std::string debug_string(const Error& error) {
    struct Visitor {
        std::string operator()(const Error::SendWSMessage& e) const {
            return "SendWSMessage(" + debug_string(e.error) + ")";
        }
        std::string operator()(const Error::ConnectFailed& e) const {
            return "ConnectFailed(" + debug_string(e.error) + ")";
        }
        std::string operator()(const Error::ConnectRejected& e) const {
            return "ConnectRejected { status: " + std::to_string(e.status) + ", reason: " + datasource::debug_quoted(e.reason) + " }";
        }
        std::string operator()(const Error::ConnectionClosed& e) const {
            return "ConnectionClosed { reason: " + datasource::debug_quoted(e.reason) + " }";
        }
        // The decoder's debug text is inserted as it was taken, without quoting, unlike the reason
        // and msg fields.
        std::string operator()(const Error::Deserialization& e) const { return "Deserialization(" + e.error.debug + ")"; }
        std::string operator()(const Error::Unknown& e) const { return "Unknown { msg: " + datasource::debug_quoted(e.msg) + " }"; }
    };
    return std::visit(Visitor{}, error.value());
}

}  // namespace quorvex::websocket
