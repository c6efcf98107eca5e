#include "runtime/fork_safe_mutex.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"

namespace quorvex::runtime {
namespace {

using namespace std::chrono_literals;

/// Forks while another thread holds `mutex`; true when the child could lock it within 5 s.
bool child_can_lock(ForkSafeMutex& mutex) {
    std::promise<void> held;
    std::promise<void> forked;
    std::thread holder([&] {
        const std::lock_guard lock(mutex);
        held.set_value();
        forked.get_future().wait();
    });
    held.get_future().wait();
    const pid_t child = ::fork();
    if (child == 0) {
        mutex.lock();
        mutex.unlock();
        ::_exit(0);
    }
    forked.set_value();
    holder.join();
    int status = 0;
    for (auto waited = 0ms; waited < 5s; waited += 10ms) {
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

TEST(ForkSafeMutex, AForkedChildCanLockWhatAWorkerHeldAtTheFork) {
    (void)io_context();  // a started runtime is what marks a fork
    ForkSafeMutex mutex;
    EXPECT_TRUE(child_can_lock(mutex));
    // The parent's mutex is untouched by all this.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace quorvex::runtime
