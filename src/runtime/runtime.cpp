#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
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

}  // namespace

boost::asio::io_context& io_context() {
    if (g_started.load(std::memory_order_acquire)) return g_state->context;
    const std::lock_guard lock(g_mutex);
    if (g_state == nullptr) {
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
