/*
 * Tests persist_conn, which opens a WebSocket connection, registers it under a connection id and
 * returns a MessageStream that reconnects by itself after a drop. ScriptedWsServer plays a part
 * for each incoming connection by its index, so a test lays out drops and 503 refusals in order,
 * and LogCapture keeps the log so the backoff schedule can be compared line by line. The stream
 * yields an empty item with the connection number each time a new connection is up, and the pool's
 * sender for the id moves to it. Only the first connect fails outright; later failures wait a
 * doubling, capped backoff.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "server_frames.hpp"
#include "websocket/conn_pool.hpp"
#include "websocket/connection.hpp"
#include "ws_test_server.hpp"

namespace quorvex::websocket {
namespace {

using namespace test;

// Completes at once with no error; used for both handler slots.
WsHandler succeed() {
    return make_handler([](HandlerCall call) { call.done(std::nullopt); });
}

// Only the backoff unit varies between tests; the silence limit stays at 5000 ms.
ConnectionOptions options_with_unit(Milliseconds unit) {
    ConnectionOptions options;
    options.silence_limit = 5000ms;
    options.backoff_unit = unit;
    return options;
}

PersistOutcome persist(const std::string& url, ConnectionOptions options, WsHandler on_connected = succeed()) {
    // A result that does not arrive within await_result's wait becomes Panicked, so the test fails
    // instead of hanging.
    auto result = await_result<PersistOutcome>([&](auto done) {
        persist_conn(url, std::chrono::hours(1), on_connected, succeed(), done, nullptr, nullptr, options);
    });
    if (!result) return Panicked{"timed out"};
    return std::move(*result);
}

// Reports an Error as a test failure with its text, then aborts on anything but PersistConnected,
// since no test can go on without a stream.
PersistConnected persisted(PersistOutcome outcome) {
    if (auto* error = std::get_if<Error>(&outcome)) {
        ADD_FAILURE() << to_string(*error);
    }
    if (!std::holds_alternative<PersistConnected>(outcome)) std::abort();
    return std::get<PersistConnected>(std::move(outcome));
}

// Renders one stream item: "empty@N" for the marker of connection N, "text:..." for a message,
// else cancelled, timeout or other.
std::string next(MessageStream& stream, runtime::CancellationPtr cancel = nullptr, Milliseconds timeout = 20000ms) {
    auto result = await_result<NextOutcome>([&](auto done) { stream.next(done, cancel); }, timeout);
    if (!result) return "timeout";
    if (const auto* item = std::get_if<RawItem>(&*result)) {
        if (!item->message) return "empty@" + std::to_string(item->connection);
        return "text:" + item->message->payload;
    }
    if (std::holds_alternative<Cancelled>(*result)) return "cancelled";
    return "other";
}

// Answers the handshake with a 503 whose body "busy" becomes the reason in "Connection rejected:
// busy", then waits for the client to close.
void refuse(Peer& peer) {
    peer.read_request();
    peer.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
    peer.wait_closed(1000ms);
}

/// Only the reconnect-related records, in order.
std::vector<std::string> reconnect_records(const LogCapture& log) {
    // rfind from position 0 matches only at the start, so this keeps lines that begin with one of
    // the prefixes.
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        const std::string& m = line.message;
        for (const char* prefix : {"Reconnecting to ", "Connecting to ", "Failed to reconnect: ", "Try again in ", "Reconnected to "}) {
            if (m.rfind(prefix, 0) == 0) out.push_back(tagged(line));
        }
    }
    return out;
}

TEST(PersistConn, ReconnectsWithBackoffThatIsNeverReset) {
    LogCapture log;
    std::promise<void> dropped_twice;
    // Connection 0 sends one message and drops; 1 to 3 refuse; 4 sends one message and drops after
    // reading one; 5 refuses; 6 onward stays open.
    ScriptedWsServer server([&](Peer& peer, std::size_t index) {
        switch (index) {
            case 0:
                if (!peer.handshake()) return;
                peer.send(text_frame("first"));
                peer.close();
                return;
            case 1: case 2: case 3: case 5: refuse(peer); return;
            case 4:
                if (!peer.handshake()) return;
                peer.send(text_frame("second"));
                peer.read_message();  // "drop me"
                peer.close();
                return;
            default:
                if (!peer.handshake()) return;
                peer.send(text_frame("third"));
                peer.wait_closed();
        }
    });
    PersistConnected p = persisted(persist(server.url(), options_with_unit(20ms)));
    EXPECT_GT(p.conn_id, 0u);
    EXPECT_EQ(p.stream->conn_id(), p.conn_id);
    // Looks up the pool's handle for the id; this one belongs to the first connection.
    std::optional<OutgoingSender> first_sender = sender(p.conn_id);
    ASSERT_TRUE(first_sender);

    EXPECT_EQ(next(*p.stream), "text:first");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(next(*p.stream), "empty@2") << "one empty item when the new connection is up";
    // Three refusals wait 1, 2 and 4 units, at least 7 × 20 = 140 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 7 * 20ms) << "waits of 1, 2 and 4 units";
    EXPECT_EQ(next(*p.stream), "text:second");

    // The pool has the new connection's sender; senders of the old one are closed.
    EXPECT_EQ(first_sender->try_send(WsMessage::text("old")), SendError::disconnected);
    std::optional<OutgoingSender> second_sender = sender(p.conn_id);
    ASSERT_TRUE(second_sender);
    // Script 4 reads this message and then closes, which starts the second reconnect.
    EXPECT_FALSE(second_sender->try_send(WsMessage::text("drop me")));
    EXPECT_EQ(next(*p.stream), "empty@3");
    EXPECT_EQ(next(*p.stream), "text:third");

    const std::string url = server.url();
    // Logged counts are in backoff units, here 20 ms though labelled seconds. After the drop of
    // connection 4 the wait is 8, continuing from 4 instead of starting again at 1.
    const std::vector<std::string> expected = {
        "I:Connecting to " + url + "...",
        "W:Reconnecting to " + url + "...",
        "I:Connecting to " + url + "...",
        "E:Failed to reconnect: Connection rejected: busy",
        "W:Try again in 1 second",
        "I:Connecting to " + url + "...",
        "E:Failed to reconnect: Connection rejected: busy",
        "W:Try again in 2 second",
        "I:Connecting to " + url + "...",
        "E:Failed to reconnect: Connection rejected: busy",
        "W:Try again in 4 second",
        "I:Connecting to " + url + "...",
        "W:Reconnected to " + url + "...",
        "W:Reconnecting to " + url + "...",
        "I:Connecting to " + url + "...",
        "E:Failed to reconnect: Connection rejected: busy",
        "W:Try again in 8 second",  // not reset by the successful reconnect
        "I:Connecting to " + url + "...",
        "W:Reconnected to " + url + "...",
    };
    EXPECT_EQ(reconnect_records(log), expected);
}

TEST(PersistConn, BackoffStopsAtTheCap) {
    LogCapture log;
    ScriptedWsServer server([&](Peer& peer, std::size_t index) {
        // Only connections 0 and 10 complete the handshake, so the nine attempts between them are
        // refused.
        if (index == 0 || index == 10) {
            if (!peer.handshake()) return;
            if (index == 0) {
                peer.close();
                return;
            }
            peer.wait_closed();
            return;
        }
        refuse(peer);
    });
    PersistConnected p = persisted(persist(server.url(), options_with_unit(1ms)));
    EXPECT_EQ(next(*p.stream), "empty@2");
    std::vector<std::string> waits;
    for (const auto& m : log.messages()) {
        if (m.rfind("Try again in ", 0) == 0) waits.push_back(m.substr(13));
    }
    // The wait doubles from 1 to 32; the next doubling, 64, is capped at 60 for the last three.
    EXPECT_EQ(waits, (std::vector<std::string>{"1 second", "2 second", "4 second", "8 second", "16 second", "32 second",
                                               "60 second", "60 second", "60 second"}));
}

TEST(PersistConn, CancellingTheBackoffWaitLeavesTheStreamUsable) {
    ScriptedWsServer server([&](Peer& peer, std::size_t index) {
        if (index == 0 || index >= 2) {
            if (!peer.handshake()) return;
            if (index == 0) {
                peer.close();
                return;
            }
            peer.send(text_frame("back"));
            peer.wait_closed();
            return;
        }
        refuse(peer);
    });
    // With a 300 ms unit, refused connection 1 is followed by a 300 ms wait.
    PersistConnected p = persisted(persist(server.url(), options_with_unit(300ms)));
    auto cancel = std::make_shared<runtime::Cancellation>();
    std::promise<std::string> first;
    // This next call must return Cancelled well before the wait ends, checked below against 200
    // ms.
    p.stream->next([&](NextOutcome o) { first.set_value(std::holds_alternative<Cancelled>(o) ? "cancelled" : "other"); },
                   cancel);
    std::this_thread::sleep_for(100ms);  // the first attempt failed; it waits 300 ms now
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel->cancel();
    EXPECT_EQ(first.get_future().get(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 200ms);
    // Cancelling ends only that call; reconnecting goes on, so later calls get the marker for
    // connection 2 and its message.
    EXPECT_EQ(next(*p.stream), "empty@2");
    EXPECT_EQ(next(*p.stream), "text:back");
}

TEST(PersistConn, ConnectionIdsAreDrawnOnlyBySuccessAndUniqueAcrossThreads) {
    ScriptedWsServer server([](Peer& peer, std::size_t) {
        if (!peer.handshake()) return;
        // Connections are held open so the registered ids stay live through the test.
        peer.wait_closed(20000ms);
    });
    PersistConnected a = persisted(persist(server.url(), options_with_unit(1ms)));
    PersistConnected b = persisted(persist(server.url(), options_with_unit(1ms)));
    // Consecutive successes draw consecutive ids.
    EXPECT_EQ(b.conn_id, a.conn_id + 1);
    // unused_port gives a port with no listener, so the first connect fails.
    PersistOutcome failed = persist("ws://127.0.0.1:" + std::to_string(unused_port()) + "/", options_with_unit(1ms));
    ASSERT_TRUE(std::holds_alternative<Error>(failed));
    PersistConnected c = persisted(persist(server.url(), options_with_unit(1ms)));
    EXPECT_EQ(c.conn_id, b.conn_id + 1) << "a failed first connection draws no id";
    // Id 0 and an id never issued find no sender.
    EXPECT_FALSE(sender(0));
    EXPECT_FALSE(sender(c.conn_id + 1000));

    // Many at once, from several threads: ids unique, each registered.
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<PersistConnected> made;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            PersistConnected p = persisted(persist(server.url(), options_with_unit(1ms)));
            // The mutex guards only made; each persist runs unlocked and in parallel.
            const std::lock_guard lock(mutex);
            made.push_back(std::move(p));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> ids;
    for (const auto& p : made) {
        ids.insert(p.conn_id);
        EXPECT_TRUE(sender(p.conn_id)) << p.conn_id;
    }
    // Eight distinct ids mean no two threads drew the same one.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
}

TEST(PersistConn, FirstConnectionIsNotRetried) {
    PersistOutcome outcome = persist("ws://127.0.0.1:" + std::to_string(unused_port()) + "/", options_with_unit(1ms));
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    // The refusal comes back from the single first attempt, prefixed with "Failed to connect: ".
    EXPECT_EQ(to_string(std::get<Error>(outcome)), "Failed to connect: IO error: Connection refused (os error 111)");
}

}  // namespace
}  // namespace quorvex::websocket
