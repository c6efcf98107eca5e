/*
 * Drives websocket_conn and persist_conn against ScriptedWsServer, whose script plays the peer
 * byte by byte, and checks what the client reads, writes and logs. Helpers turn the callback API
 * into blocking calls: open waits for a ConnectOutcome, next waits for one stream item, and
 * describe turns an item into a short string such as text:..., empty for a control frame, ended,
 * cancelled or panic. Most tests reset the stream and join the scripts before checking what the
 * peer saw, so the script's vectors are read only after its thread is done.
 */
#include "websocket/connection.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>

#include "server_frames.hpp"
#include "websocket/conn_pool.hpp"
#include "ws_test_server.hpp"

namespace quorvex::websocket {
namespace {

using namespace test;

// Options for quick tests: a 5 s silence limit that normal reads never reach, and a 1 ms backoff
// unit so that retries happen almost at once.
ConnectionOptions fast_options() {
    ConnectionOptions options;
    options.silence_limit = 5000ms;
    options.backoff_unit = 1ms;
    return options;
}

// A handler that completes at once with no error, for when a test does not care about on_connected
// or on_heartbeat.
WsHandler succeed() {
    return make_handler([](HandlerCall call) { call.done(std::nullopt); });
}

// Connects and blocks until the outcome arrives; the one-hour default interval keeps heartbeats
// out of the way. When await_result gives nothing, the outcome is Panicked with the text timed
// out, so callers still get a variant to check.
ConnectOutcome open(const std::string& url, ConnectionOptions options = fast_options(), WsHandler on_connected = succeed(),
                    WsHandler on_heartbeat = succeed(), Milliseconds interval = std::chrono::hours(1)) {
    auto result = await_result<ConnectOutcome>([&](auto done) {
        websocket_conn(url, interval, on_connected, on_heartbeat, done, nullptr, nullptr, options);
    });
    if (!result) return Panicked{"timed out"};
    return std::move(*result);
}

// A RawItem without a message is a control frame such as a ping or a pong, shown as empty; every
// other item is prefixed by its kind so that a test compares one string.
std::string describe(const NextOutcome& outcome) {
    if (const auto* item = std::get_if<RawItem>(&outcome)) {
        if (!item->message) return "empty";
        return (item->message->binary ? "binary:" : "text:") + item->message->payload;
    }
    if (std::holds_alternative<StreamEnded>(outcome)) return "ended";
    if (std::holds_alternative<Cancelled>(outcome)) return "cancelled";
    return "panic:" + std::get<Panicked>(outcome).message;
}

// Blocks for one item, 10 s by default; timeout comes back when no outcome arrived, a string
// describe never produces.
std::string next(MessageStream& stream, Milliseconds timeout = 10000ms, runtime::CancellationPtr cancel = nullptr) {
    auto result = await_result<NextOutcome>([&](auto done) { stream.next(done, cancel); }, timeout);
    return result ? describe(*result) : "timeout";
}

// The text of a connect error, or connected, or other for cancellation and panics.
std::string error_text(const ConnectOutcome& outcome) {
    if (const auto* error = std::get_if<Error>(&outcome)) return to_string(*error);
    if (std::holds_alternative<Connected>(outcome)) return "connected";
    return "other";
}

// Aborts the test binary when the connection failed, because every caller goes on to use the
// stream and the sender.
Connected connected(ConnectOutcome outcome) {
    if (!std::holds_alternative<Connected>(outcome)) {
        ADD_FAILURE() << "not connected: " << error_text(outcome);
        std::abort();
    }
    return std::get<Connected>(std::move(outcome));
}

TEST(WebSocketConn, HandshakeMessagesAndPings) {
    LogCapture log;
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // One burst holds a text, a binary, a ping and a pong; the client reads four items from
        // it.
        peer.send(text_frame("{\"a\":1}") + binary_frame("bin") + ping_frame("abc") + pong_frame("p"));
        // The client's text, then its two pongs for the ping: the echo and the empty one.
        auto message = peer.read_message();
        if (message) peer.send(text_frame("echo:" + message->payload));
        peer.wait_closed();
    });
    Connected c = connected(open(server.url("/path?x=1")));
    EXPECT_EQ(next(*c.stream), "text:{\"a\":1}");
    EXPECT_EQ(next(*c.stream), "binary:bin");
    EXPECT_EQ(next(*c.stream), "empty");  // ping
    EXPECT_EQ(next(*c.stream), "empty");  // pong
    ASSERT_FALSE(c.sender.try_send(WsMessage::text("hello")));
    EXPECT_EQ(next(*c.stream), "text:echo:hello");
    auto messages = log.messages();
    // The first log record is the connect attempt with the full URL, query included.
    EXPECT_EQ(messages.front(), "Connecting to " + server.url("/path?x=1") + "...");
    for (const char* expected : {"Received message: bin", "Received PING frame: abc", "Responded with an empty PONG frame",
                                 "Received PONG frame: p"}) {
        EXPECT_EQ(log.count(expected), 1u) << expected;
    }
    // The empty pong and the text went through the queue; the protocol's echo did not.
    EXPECT_EQ(log.count("Sent websocket message successfully"), 2u);
    // Dropping the stream ends the connection's sender task, which logs its exit.
    c.stream.reset();
    EXPECT_TRUE(log.wait_for("Websocket sender task has been exited"));
}

TEST(WebSocketConn, RequestHeadAndMaskedFramesOnTheWire) {
    std::string request;
    std::vector<ClientFrame> frames;
    std::promise<void> done;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // request is written on the script thread and read only after join_scripts below.
        request = peer.request();
        peer.send(ping_frame("abc"));
        for (int i = 0; i < 3; ++i) {
            if (auto f = peer.read_frame()) frames.push_back(*f);
        }
        done.set_value();
        peer.wait_closed();
    });
    Connected c = connected(open(server.url("/p?q")));
    EXPECT_EQ(next(*c.stream), "empty");
    ASSERT_FALSE(c.sender.try_send(WsMessage::binary("data")));
    // A bounded wait: a lost frame then fails the size check below.
    done.get_future().wait_for(5s);
    c.stream.reset();
    server.join_scripts();
    // rfind at 0 checks a prefix: the request line keeps the path and the query, and Host carries
    // the server's port.
    EXPECT_EQ(request.rfind("GET /p?q HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) EXPECT_TRUE(f.masked);
    // Opcode 0xA is pong and 0x2 is binary; every client frame must be masked.
    EXPECT_EQ(frames[0].opcode, 0xA);
    EXPECT_EQ(frames[0].payload, "abc") << "the protocol's echo";
    EXPECT_EQ(frames[1].opcode, 0xA);
    EXPECT_EQ(frames[1].payload, "") << "the read loop's empty pong";
    EXPECT_EQ(frames[2].opcode, 0x2);
    EXPECT_EQ(frames[2].payload, "data");
}

TEST(WebSocketConn, ConnectFailures) {
    // Each case scripts one bad answer. expected is the display text, or empty to check only the
    // HTTP format error prefix; an empty debug skips the debug form.
    struct Case {
        const char* name;
        std::function<void(Peer&)> script;
        std::string expected;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {"refused with a body",
         [](Peer& p) {
             p.read_request();
             // The body holds an invalid UTF-8 byte; the expected reason shows it replaced, in
             // both forms.
             p.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 8\r\n\r\nnot \xFFyou");
         },
         "Connection rejected: not \xEF\xBF\xBDyou", "ConnectRejected { status: 403, reason: \"not \xEF\xBF\xBDyou\" }"},
        {"refused without a body",
         [](Peer& p) {
             p.read_request();
             p.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
         },
         "Connection rejected: Unknown reason", "ConnectRejected { status: 503, reason: \"Unknown reason\" }"},
        {"refused, body until the end",
         [](Peer& p) {
             p.read_request();
             // There is no Content-Length, so the body runs until the peer closes, newline
             // included.
             p.send("HTTP/1.0 400 Bad Request\r\n\r\nline1\nline2");
             p.close();
         },
         "Connection rejected: line1\nline2", "ConnectRejected { status: 400, reason: \"line1\\nline2\" }"},
        {"wrong accept key",
         [](Peer& p) {
             p.read_request();
             // A 101 answer whose accept key cannot match the one expected for the client's key.
             p.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: AAAA\r\n\r\n");
         },
         "Failed to connect: WebSocket protocol error: Key mismatched", "ConnectFailed(Protocol(\"Key mismatched\"))"},
        {"closed during the handshake",
         [](Peer& p) {
             p.read_request();
             p.send("HTTP/1.1 101 Swi");
             p.close();
         },
         "Failed to connect: WebSocket protocol error: Handshake not finished", ""},
        {"garbage answer",
         [](Peer& p) {
             p.read_request();
             p.send("SSH-2.0-OpenSSH\r\n\r\n");
         },
         "", ""},
    };
    for (const Case& c : cases) {
        // The script waits at most 1 s for the client to close, so no case can hold the server for
        // long.
        ScriptedWsServer server([&](Peer& peer, std::size_t) { c.script(peer); peer.wait_closed(1000ms); });
        ConnectOutcome outcome = open(server.url());
        ASSERT_TRUE(std::holds_alternative<Error>(outcome)) << c.name << ": " << error_text(outcome);
        const Error& error = std::get<Error>(outcome);
        if (c.expected.empty()) {
            EXPECT_EQ(to_string(error).rfind("Failed to connect: HTTP format error: ", 0), 0u) << to_string(error);
        } else {
            EXPECT_EQ(to_string(error), c.expected) << c.name;
        }
        if (!c.debug.empty()) {
            EXPECT_EQ(debug_string(error), c.debug) << c.name;
        }
    }
    // A port with no listener, a scheme other than ws and unparsable text all fail before any
    // handshake.
    EXPECT_EQ(error_text(open("ws://127.0.0.1:" + std::to_string(unused_port()) + "/")),
              "Failed to connect: IO error: Connection refused (os error 111)");
    EXPECT_EQ(error_text(open("http://127.0.0.1/")), "Failed to connect: URL error: URL scheme not supported");
    EXPECT_EQ(error_text(open("not a url")).rfind("Failed to connect: URL error: ", 0), 0u);
}

TEST(WebSocketConn, HowAConnectionEnds) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> script;
        std::string log;                    ///< the record that ends the stream
        std::optional<std::uint16_t> close_code;  ///< what the client answers with, if anything
    };
    const std::vector<Case> cases = {
        {"close frame with a reason", [](Peer& p) { p.send(close_frame(1000, "bye")); },
         "W:Connection closed (received CLOSE frame): bye (1000)", 1000},
        {"close frame without a code", [](Peer& p) { p.send(empty_close_frame()); },
         "W:Connection closed (received CLOSE frame): No reason", 0},
        {"TCP drop", [](Peer& p) { p.close(); },
         "W:Connection closed: WebSocket protocol error: Connection reset without closing handshake", std::nullopt},
        {"TCP reset", [](Peer& p) { p.reset(); },
         "W:Connection closed: IO error: Connection reset by peer (os error 104)", std::nullopt},
        {"masked server frame", [](Peer& p) { p.send(std::string("\x81\x81\x01\x02\x03\x04x", 7)); },
         "W:Connection closed: WebSocket protocol error: Received a masked frame from the server", 1002},
        {"oversized control frame", [](Peer& p) { p.send(server_frame(0x9, std::string(126, 'p'))); },
         "W:Connection closed: WebSocket protocol error: Control frame too big (payload must be 125 bytes or less)", 1002},
        {"invalid UTF-8 text", [](Peer& p) { p.send(text_frame("ok\xC0\xAF")); },
         "W:Connection closed: UTF-8 encoding error", 1007},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::optional<ClientFrame> answer;
        ScriptedWsServer server([&](Peer& peer, std::size_t) {
            if (!peer.handshake()) return;
            c.script(peer);
            // Waits 800 ms for the client's answer, which shows whether the client answered with a
            // Close and with what code.
            answer = peer.read_frame(800ms);
            peer.wait_closed();
        });
        Connected conn = connected(open(server.url()));
        EXPECT_EQ(next(*conn.stream), "ended") << c.name;
        // A second read after the end must report ended again instead of hanging or failing.
        EXPECT_EQ(next(*conn.stream), "ended") << c.name << " (stays ended)";
        EXPECT_TRUE(log.wait_for("Websocket sender task has been exited")) << c.name;
        server.join_scripts();
        std::vector<std::string> records;
        for (const auto& line : log.lines()) records.push_back(tagged(line));
        EXPECT_NE(std::find(records.begin(), records.end(), c.log), records.end()) << c.name;
        // close_code 0 stands for a Close answer with fewer than two payload bytes, which the code
        // below reads as 0; nullopt means that no frame came within 800 ms.
        if (c.close_code) {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->opcode, 0x8) << c.name;
            // The close code is the first two payload bytes, big-endian: 0x03 then 0xEA gives 3 ×
            // 256 + 234 = 1002.
            const std::uint16_t code = answer->payload.size() >= 2
                                           ? static_cast<std::uint16_t>((static_cast<std::uint8_t>(answer->payload[0]) << 8) |
                                                                        static_cast<std::uint8_t>(answer->payload[1]))
                                           : 0;
            EXPECT_EQ(code, *c.close_code) << c.name;
        } else {
            EXPECT_FALSE(answer) << c.name;
        }
        // Every sender of the connection now fails.
        EXPECT_EQ(conn.sender.try_send(WsMessage::text("late")), SendError::disconnected) << c.name;
    }
}

TEST(WebSocketConn, SilenceLimitCountsFromTheRequest) {
    LogCapture log;
    ConnectionOptions options = fast_options();
    // A 300 ms limit, shorter than the peer's 500 ms delay.
    options.silence_limit = 300ms;
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // Sent 500 ms after the connection: later than the limit, but the consumer asks late.
        std::this_thread::sleep_for(500ms);
        peer.send(text_frame("late but fine"));
        peer.wait_closed();
    });
    Connected c = connected(open(server.url(), options));
    std::this_thread::sleep_for(350ms);  // no timer runs while nobody asks
    EXPECT_EQ(next(*c.stream), "text:late but fine");
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    // This request starts the 300 ms count, so the read ends only after about that long; the check
    // allows 10 ms less.
    EXPECT_EQ(next(*c.stream), "ended");
    const auto waited = std::chrono::steady_clock::now() - started;
    // Running out of time is printed on stdout as well as ending the stream.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "stream timer ran out\n");
    EXPECT_GE(waited, 290ms);
    EXPECT_TRUE(log.wait_for("Websocket sender task has been exited"));
    // A stream that timed out also disconnects its sender.
    EXPECT_EQ(c.sender.try_send(WsMessage::text("x")), SendError::disconnected);
}

TEST(WebSocketConn, ManyFragmentsWithPingsInBetween) {
    constexpr int kFragments = 300;
    std::vector<std::string> pongs;
    std::promise<void> all_pongs;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        std::string wire = text_frame("[", false);
        // 300 fragments of one text message, with a ping after each one; the last fragment closes
        // the message.
        for (int i = 0; i < kFragments; ++i) wire += continuation_frame(std::to_string(i) + ",", false) + ping_frame("p");
        wire += continuation_frame("0]", true);
        peer.send(wire);
        // Both pongs of every ping arrive: the echo and the empty one.
        while (pongs.size() < 2 * kFragments) {
            auto frame = peer.read_frame();
            if (!frame) break;
            if (frame->opcode == 0xA) pongs.push_back(frame->payload);
        }
        all_pongs.set_value();
        peer.wait_closed();
    });
    Connected c = connected(open(server.url()));
    // Each ping arrives as an empty item before the assembled message, so 300 empty items come
    // first and the pings do not split the text.
    for (int i = 0; i < kFragments; ++i) ASSERT_EQ(next(*c.stream), "empty") << i;
    std::string expected = "text:[";
    for (int i = 0; i < kFragments; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(next(*c.stream), expected + "0]");
    all_pongs.get_future().wait_for(5s);
    c.stream.reset();
    server.join_scripts();
    ASSERT_EQ(pongs.size(), 2u * kFragments);
    // Half of the 600 pongs echo p; the other half are the empty ones.
    EXPECT_EQ(std::count(pongs.begin(), pongs.end(), "p"), kFragments);
}

TEST(WebSocketConn, LargeMessagesAndTheMessageLimit) {
    const std::string big(20u << 20, 'b');
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // 20 MiB in two frames, then a 100 MB message in 16 MiB frames, which crosses 64 MiB.
        peer.send(binary_frame(std::string_view(big).substr(0, 16u << 20), false) +
                  continuation_frame(std::string_view(big).substr(16u << 20), true));
        // Six 16 MiB frames make 96 MiB. With the fifth, the message would reach 5 × 16 MiB =
        // 83886080 bytes, over the 64 MiB = 67108864 limit, which the log line below reports.
        const std::string frame(16u << 20, 'x');
        peer.send(binary_frame(frame, false));
        for (int i = 0; i < 5; ++i) peer.send(continuation_frame(frame, false));
        peer.wait_closed();
    });
    LogCapture log;
    Connected c = connected(open(server.url()));
    auto result = await_result<NextOutcome>([&](auto done) { c.stream->next(done); });
    ASSERT_TRUE(result);
    const auto* item = std::get_if<RawItem>(&*result);
    ASSERT_TRUE(item && item->message);
    EXPECT_EQ(item->message->payload.size(), big.size());
    // 30 s to read the oversized message and have it refused.
    EXPECT_EQ(next(*c.stream, 30000ms), "ended");
    EXPECT_EQ(log.count("Connection closed: Space limit exceeded: Message too long: 83886080 > 67108864"), 1u);
}

TEST(WebSocketConn, OnConnectedQueueIsWrittenAfterItReturnsAndCannotOverfill) {
    std::vector<std::string> received;
    std::promise<void> all_received;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // 101 messages are expected, because the 102nd send is refused.
        while (received.size() < 101) {
            auto message = peer.read_message();
            if (!message) break;
            received.push_back(message->payload);
        }
        all_received.set_value();
        peer.wait_closed();
    });
    std::vector<std::optional<SendError>> results;
    std::atomic<bool> returned{false};
    WsHandler on_connected = make_handler([&](HandlerCall call) {
        // All 102 sends happen inside on_connected before it completes; each send's callback
        // records its result.
        for (int i = 0; i < 102; ++i) {
            call.sender.send(WsMessage::text(std::to_string(i)), [&](std::optional<SendError> e) { results.push_back(e); });
        }
        returned = true;
        call.done(std::nullopt);
    });
    Connected c = connected(open(server.url(), fast_options(), on_connected));
    // The connect outcome arrives only after on_connected called done, so returned is already true
    // here.
    ASSERT_TRUE(returned);
    ASSERT_EQ(results.size(), 102u);
    for (int i = 0; i < 101; ++i) EXPECT_FALSE(results[static_cast<std::size_t>(i)]) << i;
    // 101 messages fit in the queue; the 102nd is refused with full instead of waiting.
    EXPECT_EQ(results[101], SendError::full);
    all_received.get_future().wait_for(5s);
    c.stream.reset();
    server.join_scripts();
    ASSERT_EQ(received.size(), 101u);
    // The queued messages reach the peer in the order they were sent.
    for (int i = 0; i < 101; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(WebSocketConn, FailingOnConnectedIsReturnedUnchanged) {
    bool closed = false;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // closed records whether the peer saw the client close the connection.
        closed = peer.wait_closed();
    });
    WsHandler on_connected = make_handler([](HandlerCall call) {
        // Completed later, from another thread, as the Python boundary does.
        std::thread([done = call.done] { done(Error::unknown("ValueError: nope")); }).detach();
    });
    ConnectOutcome outcome = open(server.url(), fast_options(), on_connected);
    // The handler's error becomes the connect outcome as it is, and the connection is not kept.
    EXPECT_EQ(error_text(outcome), "Unknown error: ValueError: nope");
    server.join_scripts();
    EXPECT_TRUE(closed) << "the connection is dropped";
}

TEST(WebSocketConn, HeartbeatScheduleNeverSkipsTicks) {
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        peer.wait_closed(10000ms);
    });
    LogCapture log;
    std::mutex mutex;
    std::vector<Milliseconds> calls;
    const auto start = std::chrono::steady_clock::now();
    // Records the time of each call. Call 1 finishes late from another thread, call 4 fails, and
    // every other call succeeds at once.
    WsHandler heartbeat = make_handler([&](HandlerCall call) {
        std::size_t n;
        {
            const std::lock_guard lock(mutex);
            calls.push_back(std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start));
            n = calls.size();
        }
        if (n == 1) {
            // The first call takes 2.3 intervals: the next two follow at once.
            std::thread([done = call.done] {
                std::this_thread::sleep_for(230ms);
                done(std::nullopt);
            }).detach();
        } else if (n == 4) {
            call.done(Error::connection_closed("x"));
        } else {
            call.done(std::nullopt);
        }
    });
    // A 100 ms interval; 560 ms of running leaves room for five ticks.
    Connected c = connected(open(server.url(), fast_options(), succeed(), heartbeat, 100ms));
    std::this_thread::sleep_for(560ms);
    c.stream.reset();
    const std::lock_guard lock(mutex);
    ASSERT_GE(calls.size(), 5u);
    // Due at 100, 200, 300, 400, 500 ms: the first on time, the second and third back to back
    // after the slow one (about 330 ms), the fourth and fifth on their due times.
    EXPECT_GE(calls[0], 100ms);
    EXPECT_LT(calls[0], 250ms);
    EXPECT_GE(calls[1], 320ms);
    EXPECT_LT(calls[2] - calls[1], 60ms) << "overdue ticks come back to back";
    EXPECT_GE(calls[3], 400ms);
    EXPECT_GE(calls[4], 500ms);
    // The failing fourth call is logged but does not stop the schedule, since a fifth call is
    // still made.
    EXPECT_EQ(log.count("failed to execute on_heartbeat: Connection closed: x"), 1u);
    EXPECT_GE(log.count("succesfully completed heartbeat"), 3u);
}

TEST(WebSocketConn, CancelledReadLeavesTheStreamUsableAndRequestsAreServedInOrder) {
    std::promise<void> go;
    auto go_future = go.get_future().share();
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        go_future.wait();
        peer.send(text_frame("1") + text_frame("2") + text_frame("3"));
        peer.wait_closed();
    });
    Connected c = connected(open(server.url()));
    auto cancel = std::make_shared<runtime::Cancellation>();
    std::promise<std::string> first;
    // This read carries a cancellation and has nothing to read, because the peer waits on go.
    c.stream->next([&](NextOutcome o) { first.set_value(describe(o)); }, cancel);
    std::this_thread::sleep_for(50ms);
    cancel->cancel();
    // The cancelled read completes with cancelled; the stream still serves the reads below.
    EXPECT_EQ(first.get_future().get(), "cancelled");
    // Three requests at once take three consecutive items.
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        c.stream->next([&, i](NextOutcome o) {
            const std::lock_guard lock(mutex);
            order.push_back(std::to_string(i) + "=" + describe(o));
            ++finished;
        });
    }
    // Only now does the peer send, so the three queued requests are served from one burst.
    go.set_value();
    // Waits up to 200 × 10 ms = 2 s for all three callbacks.
    for (int i = 0; i < 200 && finished < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(order, (std::vector<std::string>{"0=text:1", "1=text:2", "2=text:3"}));
}

TEST(WebSocketConn, BufferedMessagesAreTakenWithoutIo) {
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        std::this_thread::sleep_for(100ms);
        // Sent after the connection is up, before the client asks for anything.
        peer.send(text_frame("a") + ping_frame("x") + text_frame("b"));
        peer.wait_closed();
    });
    Connected c = connected(open(server.url()));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(c.stream->try_next_ready());  // nothing read yet: reading is demand-driven
    EXPECT_EQ(next(*c.stream), "text:a");
    // The ping is buffered: the fast path leaves it to the read loop, which answers it.
    EXPECT_FALSE(c.stream->try_next_ready());
    // The read loop takes the ping and hands it over as an empty item; b stays buffered behind it.
    EXPECT_EQ(next(*c.stream), "empty");
    // b is already buffered, so try_next_ready returns it without any I/O.
    auto ready = c.stream->try_next_ready();
    ASSERT_TRUE(ready && ready->message);
    EXPECT_EQ(ready->message->payload, "b");
    EXPECT_FALSE(c.stream->try_next_ready());
}

/// The next item the way an event loop takes it: reading the socket on this thread without
/// blocking (waiting with poll), and handing the read over to the runtime when it must.
std::string direct_next(MessageStream& stream) {
    // A negative descriptor means that a direct read is not available, so the item is read through
    // the runtime instead.
    const int descriptor = stream.begin_direct();
    if (descriptor < 0) return next(stream);
    // At most 100 rounds, each a read attempt and a poll of up to 100 ms: about 10 s in all.
    for (int waits = 0; waits < 100; ++waits) {
        DirectStep step = stream.read_direct();
        if (step.kind == DirectStep::Kind::message) {
            stream.end_direct();
            return describe(NextOutcome(std::move(*step.item)));
        }
        // handover gives the read back to the runtime, which finishes it with a 5 s deadline.
        if (step.kind == DirectStep::Kind::handover) {
            auto result = await_result<NextOutcome>([&](auto done) {
                stream.handover(done, nullptr, nullptr, nullptr, std::chrono::steady_clock::now() + 5s);
            });
            return result ? describe(*result) : "timeout";
        }
        pollfd readable{descriptor, POLLIN, 0};
        ::poll(&readable, 1, 100);
    }
    stream.end_direct();
    return "timeout";
}

TEST(WebSocketConn, DirectReadsAndWritesOnTheConsumersThread) {
    constexpr int kRounds = 200;
    std::vector<std::string> pongs;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        for (int i = 0; i < kRounds; ++i) {
            // Pongs that arrive while reading the client's message are gathered into pongs.
            auto message = peer.read_message(&pongs);
            if (!message || message->payload != std::to_string(i)) return;
            // Now and then a ping first: the runtime answers it, then the consumer reads again.
            if (i % 50 == 25) peer.send(ping_frame("p" + std::to_string(i)));
            peer.send(text_frame(message->payload));
        }
        peer.send(close_frame(1000, "done"));
        peer.wait_closed();
    });
    Connected c = connected(open(server.url()));
    std::vector<std::string> got;
    for (int i = 0; i < kRounds; ++i) {
        // Each round sends i, then reads the peer's echo on this thread.
        ASSERT_FALSE(c.sender.try_send(WsMessage::text(std::to_string(i))));
        std::string item = direct_next(*c.stream);
        // After a ping the first item is empty, so the echo is read by a second call.
        if (item == "empty") item = direct_next(*c.stream);  // after a ping
        got.push_back(item);
        ASSERT_EQ(got.back(), "text:" + std::to_string(i));
    }
    EXPECT_EQ(direct_next(*c.stream), "ended");
    server.join_scripts();
    // Each ping gets the echo of its payload and an empty pong; i % 50 == 25 holds for i = 25, 75,
    // 125 and 175.
    EXPECT_EQ(pongs, (std::vector<std::string>{"p25", "", "p75", "", "p125", "", "p175", ""}));
}

TEST(WebSocketConn, AControlFrameTooBigForTheWireIsRefusedNotReplacedByTheFrameBefore) {
    LogCapture log;
    std::vector<std::string> payloads;
    std::promise<void> first_read;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // first_read is set once a has reached the peer.
        auto frame = peer.read_frame();
        first_read.set_value();
        while (frame) {
            payloads.push_back(std::to_string(frame->opcode) + ":" + frame->payload);
            if (frame->payload == "b") break;
            frame = peer.read_frame();
        }
        peer.wait_closed();
    });
    Connected c = connected(open(server.url()));
    ASSERT_FALSE(c.sender.try_send(WsMessage::text("a")));
    ASSERT_EQ(first_read.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // the send loop waits again: the next send writes itself
    // A 126-byte pong is over the 125-byte limit for control frames; try_send still accepts it,
    // and the refusal shows only in the log.
    ASSERT_FALSE(c.sender.try_send(WsMessage::pong(std::string(126, 'p'))));
    ASSERT_FALSE(c.sender.try_send(WsMessage::text("b")));
    EXPECT_TRUE(log.wait_for("Failed to send websocket message: WebSocket protocol error: Control frame too big "
                             "(payload must be 125 bytes or less)"));
    c.stream.reset();
    server.join_scripts();
    // Opcode 1 is text: the peer sees only a and b, and nothing is written in place of the refused
    // pong.
    EXPECT_EQ(payloads, (std::vector<std::string>{"1:a", "1:b"}));
}

TEST(WebSocketConn, DirectReadsWithSendsFromManyThreadsAndPingsMidBurst) {
    // The consumer reads on its own thread while three threads send, some frames too big for the
    // socket to take at once, and the peer pings between the messages it sends.
    constexpr int kMessages = 600;
    constexpr int kSenders = 3;
    constexpr int kPerSender = 200;
    std::mutex mutex;
    std::vector<std::string> received;  // client text frames, in wire order
    std::vector<std::string> pongs;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // The writer sends while the loop below takes the client's frames, so neither side waits
        // for the other.
        std::thread writer([&] {
            std::string burst;
            for (int i = 0; i < kMessages; ++i) {
                burst += text_frame(std::to_string(i));
                if (i % 40 == 3) burst += ping_frame("p" + std::to_string(i));
                // Frames are gathered and sent once a burst passes 300 bytes, and at the last
                // message.
                if (burst.size() > 300 || i + 1 == kMessages) peer.send(std::exchange(burst, {}));
            }
        });
        // Everything until the client's Close: its pongs come before it.
        while (auto frame = peer.read_frame(10000ms)) {
            if (frame->opcode == 0x8) break;
            const std::lock_guard lock(mutex);
            (frame->opcode == 0xA ? pongs : received).push_back(frame->payload);
        }
        writer.join();
    });
    Connected c = connected(open(server.url()));
    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k) {
        // Each thread gets its own clone of the sender.
        senders.emplace_back([&, k, sender = c.sender.clone()]() mutable {
            for (int i = 0; i < kPerSender; ++i) {
                // The messages at i % 25 == 7 carry 300000 bytes and all others i % 200 bytes, so
                // a few are too big for the socket to take at once.
                const std::string body(i % 25 == 7 ? 300'000 : static_cast<std::size_t>(i % 200), 'x');
                const WsMessage message = WsMessage::text(std::to_string(k) + ":" + std::to_string(i) + ":" + body);
                std::optional<SendError> refused;
                while ((refused = sender.try_send(message)) == SendError::full) std::this_thread::sleep_for(1ms);
                ASSERT_FALSE(refused) << "thread " << k << " message " << i;
            }
        });
    }
    std::vector<std::string> got;
    while (got.size() < kMessages) {
        std::string item = direct_next(*c.stream);
        if (item == "empty") continue;  // a ping
        got.push_back(item);
        // Stops at anything that is not text, such as ended, so a broken stream cannot keep the
        // loop going.
        if (item.rfind("text:", 0) != 0) break;
    }
    for (auto& t : senders) t.join();
    // The peer's messages arrive in order, text:0 to text:599.
    for (int i = 0; i < kMessages && i < static_cast<int>(got.size()); ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], "text:" + std::to_string(i));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
    // Wait for the peer to have every frame, then check each thread's order and every frame whole.
    for (int i = 0; i < 1000; ++i) {
        {
            const std::lock_guard lock(mutex);
            if (received.size() == kSenders * kPerSender) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    c.stream.reset();
    server.join_scripts();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kPerSender));
    // next_of holds the next expected index for each sender thread; each payload reads k:i:body.
    std::vector<int> next_of(kSenders, 0);
    for (const std::string& payload : received) {
        const auto first = payload.find(':');
        const auto second = payload.find(':', first + 1);
        ASSERT_NE(second, std::string::npos) << payload.substr(0, 40);
        const int k = std::stoi(payload.substr(0, first));
        const int i = std::stoi(payload.substr(first + 1, second - first - 1));
        ASSERT_EQ(i, next_of[static_cast<std::size_t>(k)]++) << "thread " << k;
        EXPECT_EQ(payload.size() - second - 1, i % 25 == 7 ? 300'000u : static_cast<std::size_t>(i % 200));
    }
    std::vector<std::string> echoed;
    for (const auto& p : pongs) {
        if (!p.empty()) echoed.push_back(p);
    }
    std::vector<std::string> pinged;
    // The peer pinged at i = 3, 43, 83 and every 40 after; each must be echoed once, in order.
    for (int i = 3; i < kMessages; i += 40) pinged.push_back("p" + std::to_string(i));
    EXPECT_EQ(echoed, pinged);
}

TEST(WebSocketConn, CancelDuringConnectLeavesNothingOpen) {
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        peer.read_request();  // never answers
        peer.wait_closed();
    });
    auto cancel = std::make_shared<runtime::Cancellation>();
    std::promise<std::string> result;
    // Called directly so that the cancellation can be passed; the peer reads the request and never
    // answers, so the connect stays pending.
    websocket_conn(server.url(), 1h, succeed(), succeed(),
                   [&](ConnectOutcome o) { result.set_value(std::holds_alternative<Cancelled>(o) ? "cancelled" : error_text(o)); },
                   cancel, nullptr, fast_options());
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
    EXPECT_EQ(result.get_future().get(), "cancelled");
    server.join_scripts();  // the peer saw its connection closed
}

}  // namespace
}  // namespace quorvex::websocket

namespace quorvex::websocket {
namespace {

TEST(WebSocketConn, CancelWhileOnConnectedRunsAbandonsTheCall) {
    bool closed = false;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        closed = peer.wait_closed();
    });
    std::promise<runtime::CancellationPtr> handler_cancel;
    HandlerDone kept_done;
    WsHandler never_completes = make_handler([&](HandlerCall call) {
        kept_done = call.done;  // completed only after the abandonment
        handler_cancel.set_value(call.cancel);
    });
    auto cancel = std::make_shared<runtime::Cancellation>();
    std::promise<bool> cancelled;
    websocket_conn(server.url(), 1h, never_completes, succeed(),
                   [&](ConnectOutcome o) { cancelled.set_value(std::holds_alternative<Cancelled>(o)); }, cancel, nullptr,
                   fast_options());
    // Blocks until on_connected runs and hands over its own cancellation.
    auto call_cancel = handler_cancel.get_future().get();
    EXPECT_FALSE(call_cancel->cancelled());
    // Cancelling the connect ends it with Cancelled while the handler still runs, and cancels the
    // handler's call as well.
    cancel->cancel();
    EXPECT_TRUE(cancelled.get_future().get());
    EXPECT_TRUE(call_cancel->cancelled()) << "the handler learns that its call was abandoned";
    kept_done(std::nullopt);  // harmless now
    server.join_scripts();
    EXPECT_TRUE(closed);
}

TEST(WebSocketConn, FailedWritesAreLoggedAndTheNextMessageIsStillTried) {
    LogCapture log;
    ScriptedWsServer server([&](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // The peer resets the socket right after the handshake, so every later write fails.
        peer.reset();
    });
    Connected c = connected(open(server.url()));
    server.join_scripts();
    std::this_thread::sleep_for(50ms);
    const auto failures = [&] {
        std::size_t n = 0;
        for (const auto& m : log.messages()) n += m.rfind("Failed to send websocket message: ", 0) == 0 ? 1u : 0u;
        return n;
    };
    // Up to 20 sends, 20 ms apart, until two failures are logged: a failed write does not stop the
    // send loop.
    for (int i = 0; i < 20 && failures() < 2; ++i) {
        ASSERT_FALSE(c.sender.try_send(WsMessage::text("m" + std::to_string(i))));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(failures(), 2u);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Failed to send websocket message: Trying to work with closed connection"),
              messages.end());
    // The read side notices the dead connection when asked.
    EXPECT_EQ(next(*c.stream), "ended");
}

TEST(PersistentStreamDrop, DroppingTheStreamDuringReconnectStopsEverything) {
    LogCapture log;
    // Connection 0 completes the handshake and closes at once; every later attempt gets a 500
    // answer, so the persistent stream stays in its wait before retrying.
    ScriptedWsServer server([&](Peer& peer, std::size_t index) {
        if (index == 0) {
            if (peer.handshake()) peer.close();
            return;
        }
        peer.read_request();
        peer.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
        peer.wait_closed(1000ms);
    });
    ConnectionOptions options = fast_options();
    options.backoff_unit = 10s;  // the first failed attempt waits for long
    auto result = await_result<PersistOutcome>([&](auto done) {
        persist_conn(server.url(), 1h, succeed(), succeed(), done, nullptr, nullptr, options);
    });
    ASSERT_TRUE(result && std::holds_alternative<PersistConnected>(*result));
    auto stream = std::get<PersistConnected>(std::move(*result)).stream;
    std::promise<std::string> pending;
    // A read that is pending while the stream reconnects.
    stream->next([&](NextOutcome o) { pending.set_value(describe(o)); });
    // This log line shows that the stream is waiting to retry before it is dropped.
    EXPECT_TRUE(log.wait_for("Try again in 1 second"));
    stream.reset();
    auto future = pending.get_future();
    // Dropping the stream completes the pending read within 2 s, long before the retry wait would
    // end.
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(future.get(), "cancelled");
}

}  // namespace
}  // namespace quorvex::websocket
