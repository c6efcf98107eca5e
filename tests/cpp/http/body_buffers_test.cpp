#include "http/body_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    const std::string unknown_length = body_buffers::take(0);  // any kept buffer serves
    EXPECT_EQ(unknown_length.data(), large_memory);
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

}  // namespace
}  // namespace quorvex::http
