/*
 * Checks that log records reach one installed sink, and that the sink's enabled filter decides
 * what is kept. RecordingSink refuses trace and the target muted, and stores each record under its
 * mutex. The test writes before any sink exists, installs one sink, is refused a second, then logs
 * through the macro and through write and checks what arrived.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace quorvex::runtime::log {
namespace {

class RecordingSink final : public Sink {
public:
    bool enabled(Level level, std::string_view target) const noexcept override {
        return level != Level::trace && target != "muted";
    }
    void write(Record record) noexcept override {
        const std::lock_guard lock(mutex);
        records.push_back(std::move(record));
    }
    std::mutex mutex;
    std::vector<Record> records;
};

TEST(Log, RecordsReachTheOneInstalledSink) {
    // Without a sink, nothing is enabled and writing is harmless.
    EXPECT_FALSE(enabled(Level::error, "quorvex_websocket"));
    write(Level::error, "quorvex_websocket", "dropped");

    // Static storage keeps each sink alive for the rest of the process.
    static RecordingSink sink;
    ASSERT_TRUE(install_sink(sink));
    static RecordingSink second;
    EXPECT_FALSE(install_sink(second)) << "a second sink must be refused";

    QUORVEX_LOG(info, "quorvex_websocket", "connected");
    QUORVEX_LOG(trace, "quorvex_websocket", "filtered by the sink");
    QUORVEX_LOG(error, "muted", "filtered by target");
    write(Level::warn, "a::b", "no location");

    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[0].level, Level::info);
    EXPECT_EQ(sink.records[0].target, "quorvex_websocket");
    EXPECT_EQ(sink.records[0].message, "connected");
    // Only the macro supplies a file and a line; the plain write call leaves both empty, as the
    // second record shows.
    EXPECT_TRUE(sink.records[0].file.has_value());
    EXPECT_GT(sink.records[0].line.value_or(0), 0u);
    EXPECT_EQ(sink.records[1].target, "a::b");
    EXPECT_FALSE(sink.records[1].file.has_value());
    EXPECT_FALSE(sink.records[1].line.has_value());
    EXPECT_TRUE(second.records.empty());
}

}  // namespace
}  // namespace quorvex::runtime::log
