/*
 * Tests TurnLock<int>, a lock whose waiters queue under an int id and get the lock in arrival
 * order. try_acquire takes it only when it is free. wait_or_acquire returns true when it queues
 * the id and false when it takes the lock at once. withdraw removes a queued waiter chosen by the
 * predicate and reports whether there was one. release returns the id of the waiter that now holds
 * the lock, or nullopt when the lock becomes free.
 */
#include "runtime/turn_lock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvex::runtime {
namespace {

TEST(TurnLock, WaitersAreHandedTheLockInTheOrderTheyCameAndNobodyBargesIn) {
    TurnLock<int> lock;
    ASSERT_TRUE(lock.try_acquire());
    EXPECT_FALSE(lock.try_acquire());
    EXPECT_TRUE(lock.wait_or_acquire(1));
    EXPECT_TRUE(lock.wait_or_acquire(2));
    EXPECT_TRUE(lock.wait_or_acquire(3));
    EXPECT_TRUE(lock.withdraw([](int waiter) { return waiter == 2; }));
    EXPECT_FALSE(lock.withdraw([](int waiter) { return waiter == 2; }));

    // Release hands the lock straight to waiter 1 instead of freeing it, so try_acquire fails;
    // waiter 2 was withdrawn, so 3 comes next.
    EXPECT_EQ(lock.release(), 1);
    EXPECT_FALSE(lock.try_acquire()) << "held by waiter 1, with 3 queued";
    EXPECT_EQ(lock.release(), 3);
    EXPECT_FALSE(lock.try_acquire()) << "held by waiter 3";
    EXPECT_EQ(lock.release(), std::nullopt);
    EXPECT_TRUE(lock.try_acquire());

    // A queue emptied by withdrawals leaves the lock free at the holder's release.
    EXPECT_TRUE(lock.wait_or_acquire(4));
    EXPECT_TRUE(lock.withdraw([](int waiter) { return waiter == 4; }));
    EXPECT_EQ(lock.release(), std::nullopt);
    EXPECT_FALSE(lock.wait_or_acquire(5)) << "free: taken at once";
    EXPECT_EQ(lock.release(), std::nullopt);
}

TEST(TurnLock, ThreadsTakingItFastQueuingAndWithdrawingNeverHoldItTogether) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    TurnLock<int> lock;
    std::array<std::atomic<bool>, kThreads> handed{};
    int inside = 0;  // plain on purpose: only the holder touches it
    long long entries = 0;

    // The releaser passes the lock on by setting the next waiter's flag; the waiter spins on that
    // flag with acquire order, which pairs with this release store.
    const auto give_back = [&] {
        if (const auto next = lock.release()) handed[static_cast<std::size_t>(*next)].store(true, std::memory_order_release);
    };
    const auto run = [&](int id) {
        auto& mine = handed[static_cast<std::size_t>(id)];
        for (int round = 0; round < kRounds; ++round) {
            // Either a fast take or a queued wait; false from wait_or_acquire means the lock was
            // free and is now taken.
            if (!lock.try_acquire() && lock.wait_or_acquire(id)) {
                // Every third wait gives up; too late when the lock was handed over meanwhile.
                if (round % 3 == 0 && lock.withdraw([id](int waiter) { return waiter == id; })) continue;
                while (!mine.exchange(false, std::memory_order_acquire)) std::this_thread::yield();
            }
            // A second holder at the same time would find inside at 1 here.
            EXPECT_EQ(inside++, 0);
            ++entries;
            --inside;
            give_back();
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(run, id);
    for (auto& thread : threads) thread.join();
    EXPECT_GT(entries, 0);
    EXPECT_TRUE(lock.try_acquire()) << "free at the end";
}

}  // namespace
}  // namespace quorvex::runtime
