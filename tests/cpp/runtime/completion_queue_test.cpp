#include "runtime/completion_queue.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quorvex::runtime {
namespace {

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(CompletionQueue, WakesWhenItemsArriveAndSleepsOnceTaken) {
    CompletionQueue<int> queue;
    const int fd = queue.descriptor();
    EXPECT_FALSE(readable(fd));
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(queue.take(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(readable(fd));
    EXPECT_TRUE(queue.push(3));  // the queue was empty again: a new wake-up
    EXPECT_TRUE(readable(fd));
    queue.reset();
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(queue.take(), (std::vector<int>{3}));
}

TEST(CompletionQueue, ClosingHandsBackWhatIsLeftAndRefusesTheRest) {
    CompletionQueue<std::unique_ptr<int>> queue;
    EXPECT_TRUE(queue.push(std::make_unique<int>(7)));
    const auto left = queue.close();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(*left[0], 7);
    EXPECT_EQ(queue.descriptor(), -1);
    EXPECT_FALSE(queue.push(std::make_unique<int>(8)));
    EXPECT_TRUE(queue.take().empty());
}

TEST(CompletionQueue, ProducersNeverWriteToTheNumberOfAClosedQueue) {
    // Producers push while the consumer closes the queue and at once opens a pipe, which gets the
    // freed descriptor number. Nothing may arrive in the pipe. (Under ThreadSanitizer this also
    // checks that the descriptor is never used outside the lock.)
    for (int round = 0; round < 100; ++round) {
        auto queue = std::make_shared<CompletionQueue<int>>();
        const int number = queue->descriptor();
        std::atomic<bool> stop{false};
        std::vector<std::thread> producers;
        for (int i = 0; i < 3; ++i) {
            producers.emplace_back([&] {
                while (!stop.load(std::memory_order_relaxed)) {
                    queue->push(1);
                    (void)queue->take();  // keep the queue going from empty to non-empty
                }
            });
        }
        std::this_thread::yield();
        (void)queue->close();
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop.store(true);
        for (auto& producer : producers) producer.join();
        if (pipe_fds[0] == number || pipe_fds[1] == number) {
            EXPECT_FALSE(readable(pipe_fds[0])) << "a producer wrote to a reused descriptor in round " << round;
        }
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
}

}  // namespace
}  // namespace quorvex::runtime
