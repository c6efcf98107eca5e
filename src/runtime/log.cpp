/*
 * Keeps the one process-wide sink behind an atomic pointer. install_sink sets it only while it is
 * still null, and enabled and write read it with acquire ordering, so a sink installed on one
 * thread is seen whole by writers on other threads. write checks the level itself again, so a
 * caller that skips enabled still builds no record the sink does not want.
 */
#include "runtime/log.hpp"

#include <atomic>

namespace quorvex::runtime::log {
namespace {

// Null until install_sink succeeds; nothing here ever resets it, which is why the sink must live
// for the rest of the process.
std::atomic<Sink*> g_sink{nullptr};

}  // namespace

bool install_sink(Sink& sink) noexcept {
    Sink* expected = nullptr;
    // The exchange succeeds only from null, so a second install, even one racing the first,
    // returns false and leaves the first sink in place.
    return g_sink.compare_exchange_strong(expected, &sink, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) noexcept {
    const Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message, const char* file,
           std::uint32_t line) noexcept {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(level, target)) return;
    try {
        Record record{level, std::string(target), std::move(message), std::nullopt, std::nullopt};
        if (file != nullptr) {
            record.file = file;
            record.line = line;
        }
        sink->write(std::move(record));
    } catch (...) {
        // Out of memory while building a record: the record is lost, the caller goes on.
    }
}

}  // namespace quorvex::runtime::log
