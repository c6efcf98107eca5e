#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "support/panic.hpp"

namespace quorvex::runtime {
namespace {

struct State {
    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
};

std::mutex g_mutex;
State* g_state = nullptr;  // never destroyed, see stop()
std::atomic<bool> g_started{false};
std::atomic<unsigned> g_generation{0};

/// In the child of a fork only the forking thread exists: the workers are gone, and the reactor's
/// epoll set is shared with the parent. The child forgets the parent's runtime without touching it
/// and builds its own on next use.
void forget_parent_runtime() noexcept {
    new (&g_mutex) std::mutex();
    g_state = nullptr;
    g_started.store(false);
    g_generation.fetch_add(1);
}

}  // namespace

unsigned generation() noexcept { return g_generation.load(); }

boost::asio::io_context& io_context() {
    if (g_started.load(std::memory_order_acquire)) return g_state->context;
    const std::lock_guard lock(g_mutex);
    if (g_state == nullptr) {
        static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_parent_runtime) == 0;
        (void)fork_handler;
        auto* state = new State();
        state->work.emplace(state->context.get_executor());
        // One worker per core but one: the interpreter's event-loop thread does the Python half of
        // every request and needs a core of its own. Measured on 2 cores: one worker serves 1.3x
        // (64 in flight) to 1.5x (one at a time) the requests per second of two.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::max(1u, cores - 1);
        try {
            for (unsigned i = 0; i < count; ++i) {
                state->workers.emplace_back([state] {
                    // Every task handles its own errors; an exception here is a bug, not a reason to
                    // lose the worker.
                    while (true) {
                        try {
                            state->context.run();
                            return;
                        } catch (...) {
                        }
                    }
                });
            }
        } catch (const std::system_error& error) {
            panic(std::string("cannot start the runtime's worker threads: ") + error.what());
        }
        g_state = state;
        g_started.store(true, std::memory_order_release);
    }
    return g_state->context;
}

bool started() noexcept { return g_started.load(std::memory_order_acquire); }

void stop() noexcept {
    const std::lock_guard lock(g_mutex);
    if (g_state == nullptr) return;
    g_state->work.reset();
    g_state->context.stop();
    for (std::thread& worker : g_state->workers) {
        if (worker.joinable()) worker.join();
    }
    g_state->workers.clear();
}

}  // namespace quorvex::runtime
