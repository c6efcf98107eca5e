/*
 * Runs stream() against a scripted local WebSocket server. stream() connects, runs the
 * on_connected handler, starts the heartbeat handler on an interval (30 seconds unless given) and
 * reports either StreamStarted, holding a connection id and a JsonStream, or an ExchangeWsError.
 * JsonStream::next yields one Item per incoming message, empty when the message is not JSON or
 * carries no data. next_value waits for the next non-empty Item, and skipped() counts the
 * undecodable messages. The last test checks how each ExchangeWsError variant renders.
 */
#include "exchanges/stream.hpp"

#include <gtest/gtest.h>

#include "../websocket/server_frames.hpp"
#include "../websocket/ws_test_server.hpp"
#include "json/serialize.hpp"
#include "websocket/conn_pool.hpp"

namespace quorvex::exchanges {
namespace {

using namespace websocket::test;
using websocket::HandlerCall;
using websocket::make_handler;
using websocket::WsHandler;

// A handler that finishes at once with no error, the default for both connect and heartbeat.
WsHandler succeed() {
    return make_handler([](HandlerCall call) { call.done(std::nullopt); });
}

// Blocks until stream() calls back. If await_result gives nothing, the outcome is a Panicked
// marked as a timeout, so tests can still print it.
StreamOutcome start(const std::string& url, WsHandler on_connected = succeed(), WsHandler heartbeat = succeed(),
                    std::optional<Milliseconds> interval = std::nullopt) {
    auto result = await_result<StreamOutcome>([&](auto done) { stream(url, interval, on_connected, heartbeat, done); });
    if (!result) return websocket::Panicked{"timed out"};
    return std::move(*result);
}

// Reduces an outcome to comparable text: the error's rendering, or 'started'.
std::string text_of(const StreamOutcome& outcome) {
    if (const auto* e = std::get_if<ExchangeWsError>(&outcome)) return to_string(*e);
    return std::holds_alternative<StreamStarted>(outcome) ? "started" : "other";
}

// An Item becomes serialized JSON when it holds a value and 'empty' when not; Cancelled and
// anything else get fixed words.
std::string describe(const JsonStream::Outcome& outcome) {
    if (const auto* item = std::get_if<JsonStream::Item>(&outcome)) return *item ? json::serialize(**item) : "empty";
    return std::holds_alternative<websocket::Cancelled>(outcome) ? "cancelled" : "other";
}

// next_value passes over empty Items, while next returns each one. The result is 'timeout' if no
// outcome arrives.
std::string next(JsonStream& stream, bool values_only = false) {
    auto result = await_result<JsonStream::Outcome>([&](auto done) {
        if (values_only) {
            stream.next_value(done);
        } else {
            stream.next(done);
        }
    });
    return result ? describe(*result) : "timeout";
}

TEST(ExchangeStream, JsonItemsAndSkippedMessages) {
    LogCapture log;
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // Seven frames in one write: a JSON object, text and binary that fail to parse, a ping,
        // the unsigned 64-bit maximum in binary, another non-JSON text, and then a JSON string.
        peer.send(text_frame("{\"b\":1,\"a\":[true,null,-2,1.5]}") + text_frame("not json") + binary_frame("{bad") +
                  ping_frame("") + binary_frame("[18446744073709551615]") + text_frame("nope") + text_frame("\"last\""));
        peer.wait_closed();
    });
    StreamOutcome outcome = start(server.url());
    ASSERT_TRUE(std::holds_alternative<StreamStarted>(outcome)) << text_of(outcome);
    StreamStarted s = std::get<StreamStarted>(std::move(outcome));
    EXPECT_GT(s.conn_id, 0u);
    EXPECT_TRUE(websocket::sender(s.conn_id));
    // The keys come back as a then b, though they were sent as b then a.
    EXPECT_EQ(next(*s.stream), "{\"a\":[true,null,-2,1.5],\"b\":1}");
    EXPECT_EQ(next(*s.stream), "empty");  // text that is not JSON: counted, not logged
    EXPECT_EQ(next(*s.stream), "empty");  // binary that is not JSON: counted and logged
    EXPECT_EQ(next(*s.stream), "empty");  // ping
    // The unsigned 64-bit maximum comes back digit for digit.
    EXPECT_EQ(next(*s.stream), "[18446744073709551615]");
    // Values only: the undecodable text is consumed in the same turn.
    EXPECT_EQ(next(*s.stream, true), "\"last\"");
    // Three undecodable messages: 'not json', '{bad' and 'nope'. The ping is not counted.
    EXPECT_EQ(s.stream->skipped(), 3);
    std::vector<std::string> warnings;
    for (const auto& m : log.messages()) {
        if (m.rfind("Failed to deserialize message", 0) == 0) warnings.push_back(m);
    }
    ASSERT_EQ(warnings.size(), 1u);
    // Only the binary failure is logged, and its count of 2 includes the text that failed before
    // it.
    EXPECT_EQ(warnings[0].rfind("Failed to deserialize message (skipped 2): ", 0), 0u) << warnings[0];
}

TEST(ExchangeStream, ConcurrentConsumersTakeConsecutiveValues) {
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // The pause lets all 20 next_value calls below be queued before any data arrives.
        std::this_thread::sleep_for(100ms);
        std::string wire;
        for (int i = 0; i < 20; ++i) wire += ping_frame("") + text_frame("x") + text_frame(std::to_string(i));
        peer.send(wire);
        peer.wait_closed();
    });
    StreamOutcome outcome = start(server.url());
    ASSERT_TRUE(std::holds_alternative<StreamStarted>(outcome)) << text_of(outcome);
    auto s = std::get<StreamStarted>(std::move(outcome));
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> all;
    for (int i = 0; i < 20; ++i) {
        // Each callback takes one value. Pings and the non-JSON 'x' are passed over, so the values
        // 0 to 19 must arrive in the order the callbacks were queued.
        s.stream->next_value([&](JsonStream::Outcome o) {
            const std::lock_guard lock(mutex);
            order.push_back(describe(o));
            if (order.size() == 20) all.set_value();
        });
    }
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(ExchangeStream, FailuresRenderAsConnectFailure) {
    ScriptedWsServer refusing([](Peer& peer, std::size_t) {
        peer.read_request();
        peer.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nno \"entry\"");
        peer.wait_closed(1000ms);
    });
    // A rejected handshake keeps the HTTP status, and the body becomes the reason, with its quotes
    // escaped in the rendering.
    EXPECT_EQ(text_of(start(refusing.url())), "ConnectFailure(ConnectRejected { status: 403, reason: \"no \\\"entry\\\"\" })");

    ScriptedWsServer accepting([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        peer.wait_closed();
    });
    WsHandler failing = make_handler([](HandlerCall call) { call.done(websocket::Error::unknown("ValueError: bad\tinput")); });
    // An on_connected error also ends as a ConnectFailure, and the tab in its message is escaped.
    EXPECT_EQ(text_of(start(accepting.url(), failing)), "ConnectFailure(Unknown { msg: \"ValueError: bad\\tinput\" })");

    // Nothing listens on an unused port, so the connection is refused at the socket.
    EXPECT_EQ(text_of(start("ws://127.0.0.1:" + std::to_string(unused_port()) + "/")),
              "ConnectFailure(ConnectFailed(Io(\"Connection refused (os error 111)\")))");
}

TEST(ExchangeStream, HeartbeatIntervalDefaultsToThirtySeconds) {
    EXPECT_EQ(StreamOptions::kDefaultHeartbeatInterval, std::chrono::seconds(30));
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // Reads until the client's Close frame (opcode 0x8), keeping the connection up while
        // heartbeats arrive.
        while (auto message = peer.read_message()) {
            if (message->opcode == 0x8) break;
        }
    });
    std::atomic<int> calls{0};
    WsHandler heartbeat = make_handler([&](HandlerCall call) {
        ++calls;
        // The heartbeat's sender feeds the connection.
        call.done(call.sender.try_send(websocket::WsMessage::text("{\"op\":\"ping\"}"))
                      ? std::optional(websocket::Error::send_ws_message(websocket::SendError::full))
                      : std::nullopt);
    });
    StreamOutcome outcome = start(server.url(), succeed(), heartbeat, 40ms);
    ASSERT_TRUE(std::holds_alternative<StreamStarted>(outcome));
    std::this_thread::sleep_for(200ms);
    // At 40 ms, about five ticks fit in 200 ms; two is the floor, leaving room for scheduling
    // delays.
    EXPECT_GE(calls.load(), 2);
    // This stream uses the 30-second default, so within 200 ms it is expected to add no ticks,
    // leaving at most the first stream's five.
    StreamOutcome without = start(server.url(), succeed(), heartbeat);
    const int before = calls.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(calls.load() - before, 5) << "only the first stream's 40 ms heartbeat ticks";
}

TEST(ExchangeWsErrorRendering, EveryVariantAndNestedError) {
    using E = ExchangeWsError;
    using websocket::ClientError;
    using websocket::Error;
    const std::vector<std::pair<E, std::string>> cases = {
        {E(E::ConnectFailure{Error::send_ws_message(websocket::SendError::disconnected)}),
         "ConnectFailure(SendWSMessage(SendError { kind: Disconnected }))"},
        {E(E::ConnectFailure{Error::connect_failed(ClientError::tls("certificate verify failed"))}),
         "ConnectFailure(ConnectFailed(Tls(\"certificate verify failed\")))"},
        {E(E::ConnectFailure{Error::connect_failed(ClientError{ClientError::Kind::http, {}, 404})}),
         "ConnectFailure(ConnectFailed(Http(404)))"},
        {E(E::ConnectFailure{Error::connect_failed(ClientError{ClientError::Kind::already_closed, {}})}),
         "ConnectFailure(ConnectFailed(AlreadyClosed))"},
        {E(E::ConnectFailure{Error::connection_closed("gone\r\n")}), "ConnectFailure(ConnectionClosed { reason: \"gone\\r\\n\" })"},
        {E(E::ConnectFailure{Error::deserialization(websocket::DecodeError{"t", "ParseError { kind: TrailingComma, offset: 3 }"})}),
         "ConnectFailure(Deserialization(ParseError { kind: TrailingComma, offset: 3 }))"},
        {E(E::ConnectFailure{Error::unknown(std::string("nul\0 and \x01", 10))}),
         "ConnectFailure(Unknown { msg: \"nul\\0 and \\u{1}\" })"},
        {E(E::HttpLayer{http::HttpError::middleware("Request failed after 3 retries")}),
         "HttpLayer(Middleware(\"Request failed after 3 retries\"))"},
        {E(E::FailedJson{json::ParseError{json::ParseError::Kind::ExpectedColon, 7}}),
         "FailedJson(ParseError { kind: ExpectedColon, offset: 7 })"},
        {E(E::InvalidPagination{"cursor"}), "InvalidPagination(\"cursor\")"},
        {E(E::Failed{http::HttpError::bad_header_name(), "bad"}), "Failed { error: BadHeaderName, message: \"bad\" }"},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(debug_string(error), expected);
        EXPECT_EQ(to_string(error), expected);
    }
}

}  // namespace
}  // namespace quorvex::exchanges
