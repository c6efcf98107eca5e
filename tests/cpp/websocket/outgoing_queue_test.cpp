/*
 * Drives OutgoingQueue and its OutgoingSender handles through capacity, waiting sends, closing,
 * cancellation and threads. A queue built with N has N shared places plus one guaranteed place per
 * live handle. A handle that uses its guaranteed place is parked, and takes unpark handles in the
 * order they parked. try_send returns an empty optional on success, send reports through a
 * callback that may run later, and try_take yields message, empty or ended. Waiting happens only
 * after start_draining, and close fails waiters and later sends while queued control replies can
 * still be taken.
 */
#include "websocket/outgoing_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::websocket {
namespace {

std::string take_text(OutgoingQueue& queue) {
    auto taken = queue.try_take();
    if (taken.kind != OutgoingQueue::Taken::Kind::message) return "<none>";
    return taken.message->payload;
}

TEST(OutgoingQueue, SharedPlacesPlusOneGuaranteedPlacePerHandle) {
    OutgoingQueue queue(100);
    queue.start_draining();
    OutgoingSender first = queue.make_sender();
    // 100 shared places and the handle's own place.
    for (int i = 0; i < 101; ++i) ASSERT_FALSE(first.try_send(WsMessage::text(std::to_string(i)))) << i;
    // The guaranteed place is now used and the handle is parked.
    EXPECT_EQ(first.try_send(WsMessage::text("x")), SendError::full);
    EXPECT_EQ(to_string(SendError::full), "send failed because channel is full");
    // Every other live handle still has its guaranteed place, once.
    OutgoingSender second = first.clone();
    OutgoingSender third = first;
    EXPECT_EQ(queue.sender_count(), 3u);
    EXPECT_FALSE(second.try_send(WsMessage::text("second")));
    EXPECT_EQ(second.try_send(WsMessage::text("again")), SendError::full);
    EXPECT_FALSE(third.try_send(WsMessage::text("third")));
    // 101 from first, plus one each from second and third.
    EXPECT_EQ(queue.queued(), 103u);
    // Each message taken unparks one handle, in parking order.
    EXPECT_EQ(take_text(queue), "0");
    EXPECT_FALSE(first.try_send(WsMessage::text("first again")));
    EXPECT_EQ(second.try_send(WsMessage::text("x")), SendError::full);
    EXPECT_EQ(take_text(queue), "1");
    EXPECT_FALSE(second.try_send(WsMessage::text("second again")));
}

TEST(OutgoingQueue, TrySendOrKeepLeavesARefusedMessageToTheCaller) {
    OutgoingQueue queue(0);
    queue.start_draining();
    OutgoingSender sender = queue.make_sender();
    WsMessage taken = WsMessage::text("goes in");
    // The message is taken by reference and moved only on success, so after full or disconnected
    // the caller's payload is intact.
    EXPECT_FALSE(sender.try_send_or_keep(taken));
    WsMessage refused = WsMessage::text("no room");
    EXPECT_EQ(sender.try_send_or_keep(refused), SendError::full);
    EXPECT_EQ(refused.payload, "no room");
    EXPECT_EQ(take_text(queue), "goes in");
    queue.close();
    // After close, refusal changes from full to disconnected.
    EXPECT_EQ(sender.try_send_or_keep(refused), SendError::disconnected);
    EXPECT_EQ(refused.payload, "no room");
}

TEST(OutgoingQueue, WaitingSendGoesInWhenRoomIsMadeInOrder) {
    OutgoingQueue queue(1);
    queue.start_draining();
    OutgoingSender sender = queue.make_sender();
    std::vector<std::string> completed;
    for (const char* text : {"a", "b", "c", "d"}) {
        // The callback runs inside send when the message goes in at once, and later inside
        // try_take when a waiter gets room.
        sender.send(WsMessage::text(text), [&completed, text](std::optional<SendError> error) {
            completed.push_back(std::string(text) + (error ? "!" : ""));
        });
    }
    // a and b fit (one shared place, one guaranteed); c and d wait.
    EXPECT_EQ(completed, (std::vector<std::string>{"a", "b"}));
    // Taking a makes room for c, whose callback runs during this take; d follows on later takes,
    // and no callback reports an error.
    EXPECT_EQ(take_text(queue), "a");
    EXPECT_EQ(completed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(take_text(queue), "b");
    EXPECT_EQ(take_text(queue), "c");
    EXPECT_EQ(take_text(queue), "d");
    EXPECT_EQ(completed, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Empty rather than ended because the sender handle is still alive.
    EXPECT_EQ(queue.try_take().kind, OutgoingQueue::Taken::Kind::empty);
}

TEST(OutgoingQueue, BeforeTheConsumerStartsAWaitingSendFailsAtOnce) {
    OutgoingQueue queue(100);
    OutgoingSender sender = queue.make_sender();
    std::vector<std::optional<SendError>> results;
    // Without start_draining a send that would have to wait fails at once with full, so every
    // callback runs synchronously: 101 successes, then one failure.
    for (int i = 0; i < 102; ++i) {
        sender.send(WsMessage::text("m"), [&](std::optional<SendError> e) { results.push_back(e); });
    }
    ASSERT_EQ(results.size(), 102u);
    EXPECT_FALSE(results[100]);
    EXPECT_EQ(results[101], SendError::full);
}

TEST(OutgoingQueue, ClosingFailsWaitingAndLaterSendsButKeepsControlReplies) {
    OutgoingQueue queue(0);
    queue.start_draining();
    OutgoingSender sender = queue.make_sender();
    ASSERT_FALSE(sender.try_send(WsMessage::text("parks")));
    std::optional<SendError> waited;
    bool called = false;
    sender.send(WsMessage::text("waits"), [&](std::optional<SendError> e) {
        called = true;
        waited = e;
    });
    EXPECT_FALSE(called);
    // A control reply goes in through push_control, outside the handles' bound.
    queue.push_control(WsMessage::pong("echo"));
    // close fails the waiting send synchronously with disconnected. Afterwards only the control
    // reply is taken, then ended; the queued text message is not delivered.
    queue.close();
    EXPECT_TRUE(called);
    EXPECT_EQ(waited, SendError::disconnected);
    EXPECT_EQ(sender.try_send(WsMessage::text("late")), SendError::disconnected);
    EXPECT_EQ(to_string(SendError::disconnected), "send failed because receiver is gone");
    auto control = queue.try_take();
    ASSERT_EQ(control.kind, OutgoingQueue::Taken::Kind::message);
    EXPECT_TRUE(control.control);
    EXPECT_EQ(control.message->payload, "echo");
    EXPECT_EQ(queue.try_take().kind, OutgoingQueue::Taken::Kind::ended);
}

TEST(OutgoingQueue, CancelledSendIsWithdrawn) {
    OutgoingQueue queue(0);
    queue.start_draining();
    OutgoingSender sender = queue.make_sender();
    ASSERT_FALSE(sender.try_send(WsMessage::text("parks")));
    auto cancel = std::make_shared<runtime::Cancellation>();
    bool called = false;
    sender.send(WsMessage::text("withdrawn"), [&](std::optional<SendError>) { called = true; }, cancel);
    // A cancelled waiting send is removed without its callback, so only the first message is taken
    // and the queue is then empty.
    cancel->cancel();
    EXPECT_EQ(take_text(queue), "parks");
    EXPECT_EQ(queue.try_take().kind, OutgoingQueue::Taken::Kind::empty);
    EXPECT_FALSE(called);
}

TEST(OutgoingQueue, HandlesMadeAndDroppedPerSendStillWaitAtTheBound) {
    // One short-lived handle per send, as the Python side makes them: the queue stays bounded by
    // the shared places plus one per live handle (the kept one and the one sending).
    OutgoingQueue queue(2);
    queue.start_draining();
    OutgoingSender kept = queue.make_sender();
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(kept.clone().try_send(WsMessage::text(std::to_string(i))));
    EXPECT_EQ(kept.clone().try_send(WsMessage::text("over")), SendError::full);
    EXPECT_EQ(queue.queued(), 4U);
    std::vector<std::optional<SendError>> outcomes;
    // The temporary clone is dropped right after send, yet its waiting message still goes in once
    // takes free room; the loop stops at the callback.
    kept.clone().send(WsMessage::text("waits"), [&](std::optional<SendError> e) { outcomes.push_back(e); });
    std::vector<std::string> taken;
    while (outcomes.empty() && queue.queued() > 0) taken.push_back(take_text(queue));
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_FALSE(outcomes[0]);
    while (queue.queued() > 0) taken.push_back(take_text(queue));
    // Across short-lived handles, messages still come out in send order.
    EXPECT_EQ(taken, (std::vector<std::string>{"0", "1", "2", "3", "waits"}));
}

TEST(OutgoingQueue, EndsWhenEveryHandleIsGoneAndWakesTheConsumer) {
    // Default capacity; try_send needs no start_draining when there is room.
    OutgoingQueue queue;
    std::atomic<int> wakes{0};
    {
        OutgoingSender sender = queue.make_sender();
        ASSERT_FALSE(sender.try_send(WsMessage::text("last")));
    }
    EXPECT_EQ(take_text(queue), "last");
    // on_ready on a queue that is already ended calls back at once, inside this call.
    queue.on_ready([&] { ++wakes; });
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(queue.try_take().kind, OutgoingQueue::Taken::Kind::ended);
}

TEST(OutgoingQueue, ManyProducerThreadsOneConsumer) {
    // Four threads each send 5000 numbered messages through their own clone while this thread
    // polls. Each producer's messages must arrive in send order, and every callback must report
    // success.
    OutgoingQueue queue(100);
    queue.start_draining();
    OutgoingSender origin = queue.make_sender();
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    std::atomic<int> acknowledged{0};
    for (int t = 0; t < kThreads; ++t) {
        // The clone is made on the main thread and moved into the lambda; mutable allows send on
        // it.
        threads.emplace_back([&, sender = origin.clone(), t]() mutable {
            for (int i = 0; i < kEach; ++i) {
                sender.send(WsMessage::text(std::to_string(t) + ":" + std::to_string(i)),
                            [&](std::optional<SendError> e) { if (!e) ++acknowledged; });
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (received < kThreads * kEach) {
        auto taken = queue.try_take();
        // Empty is normal between producer sends, so the poll yields instead of failing.
        if (taken.kind != OutgoingQueue::Taken::Kind::message) {
            std::this_thread::yield();
            continue;
        }
        const std::string& text = taken.message->payload;
        const int t = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "per-producer order";
        ++next[static_cast<std::size_t>(t)];
        ++received;
    }
    // Threads are joined only after every message is received; their clones end with the threads.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(acknowledged.load(), kThreads * kEach);
}

}  // namespace
}  // namespace quorvex::websocket
