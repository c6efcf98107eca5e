#include "http/body_buffers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace quorvex::http {
namespace {

/// Takes every kept buffer out, so that a test starts from an empty pool.
void drain() {
    while (body_buffers::kept_bytes() > 0) (void)body_buffers::take(0);
}

TEST(BodyBuffers, AGivenBackBufferComesBackEmptyWithItsMemory) {
    drain();
    std::string body(70'000, 'x');
    const char* memory = body.data();
    body_buffers::give_back(std::move(body));
    EXPECT_GE(body_buffers::kept_bytes(), 70'000u);

    const std::string again = body_buffers::take(65'000);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(body_buffers::kept_bytes(), 0u);
}

TEST(BodyBuffers, TakesTheSmallestThatFitsAndOtherwiseAllocates) {
    drain();
    std::string small(8'000, 'a');
    std::string large(200'000, 'b');
    const char* small_memory = small.data();
    const char* large_memory = large.data();
    body_buffers::give_back(std::move(large));
    body_buffers::give_back(std::move(small));

    const std::string medium = body_buffers::take(6'000);
    EXPECT_EQ(medium.data(), small_memory);
    const std::string too_big = body_buffers::take(300'000);  // nothing kept fits
    EXPECT_NE(too_big.data(), large_memory);
    EXPECT_GE(too_big.capacity(), 300'000u);
    const std::size_t kept = body_buffers::kept_bytes();
    EXPECT_EQ(body_buffers::take(body_buffers::kLargestKept + 1).capacity(), std::string().capacity());
    EXPECT_EQ(body_buffers::kept_bytes(), kept);  // a body too large for any kept buffer takes none
    const std::string unknown_length = body_buffers::take(0);  // any kept buffer serves
    EXPECT_EQ(unknown_length.data(), large_memory);
}

TEST(BodyBuffers, ABufferNotKeptIsFreedNotLeftWithTheCaller) {
    // The caller goes on holding what it gave back (a Response, its body's buffer): memory that is
    // not kept must not stay with it.
    drain();
    std::string huge(body_buffers::kLargestKept + 1, 'a');
    body_buffers::give_back(std::move(huge));
    EXPECT_LT(huge.capacity(), body_buffers::kSmallestKept);  // NOLINT: what give_back left behind
    EXPECT_EQ(body_buffers::kept_bytes(), 0u);
}

TEST(BodyBuffers, KeepsNeitherTinyNorHugeBuffersAndStaysWithinItsLimit) {
    drain();
    body_buffers::give_back(std::string(100, 'a'));
    body_buffers::give_back(std::string(body_buffers::kLargestKept + 1, 'a'));
    EXPECT_EQ(body_buffers::kept_bytes(), 0u);

    for (int i = 0; i < 20; ++i) body_buffers::give_back(std::string(body_buffers::kLargestKept, 'a'));
    EXPECT_LE(body_buffers::kept_bytes(), body_buffers::kMostKept);
    EXPECT_GT(body_buffers::kept_bytes(), body_buffers::kMostKept - 2 * body_buffers::kLargestKept);
    drain();

    for (std::size_t i = 0; i < body_buffers::kMostBuffers + 10; ++i) body_buffers::give_back(std::string(1000, 'a'));
    EXPECT_LE(body_buffers::kept_bytes(), body_buffers::kMostBuffers * 1000 * 2);  // capacity may round up
    std::size_t taken = 0;
    while (body_buffers::kept_bytes() > 0) {
        (void)body_buffers::take(0);
        ++taken;
    }
    EXPECT_EQ(taken, body_buffers::kMostBuffers);
}

// A fork may catch a worker in the middle of taking or giving back a buffer: the child, where that
// worker no longer exists, must not go on with the half-changed pool.
TEST(BodyBuffers, AForkedChildNeverSeesAPoolHalfChanged) {
    (void)runtime::io_context();  // a started runtime is what marks a fork
    drain();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&stop, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::string buffer = body_buffers::take(4096 + static_cast<std::size_t>(i) * 4096);
                buffer.append(100, 'x');
                body_buffers::give_back(std::move(buffer));
            }
        });
    }
    int failures = 0;
    for (int forks = 0; forks < 500 && failures == 0; ++forks) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Every kept buffer out, then one in: the count of kept bytes must follow exactly.
            for (std::size_t i = 0; i <= body_buffers::kMostBuffers; ++i) (void)body_buffers::take(0);
            if (body_buffers::kept_bytes() != 0) ::_exit(1);
            std::string buffer(5000, 'y');
            const std::size_t capacity = buffer.capacity();
            body_buffers::give_back(std::move(buffer));
            ::_exit(body_buffers::kept_bytes() == capacity && body_buffers::take(0).capacity() == capacity ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    stop = true;
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
    drain();
}

}  // namespace
}  // namespace quorvex::http
