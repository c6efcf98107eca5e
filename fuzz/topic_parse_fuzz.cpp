// Topic text from anywhere: parsing must never crash, and whatever it accepts must render, hash
// and print, and parse again from its own rendering (or fail the same way the first parse could).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "datasource/topic.hpp"
#include "datasource/topic_timing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex::datasource;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto topic = Topic::parse(text);
    if (!topic.ok()) return 0;
    const std::string rendered = topic->to_string();
    (void)topic->hash();
    (void)topic->debug_string();
    (void)interval(*topic);
    (void)delay_ms(*topic);
    (void)last_closed_time_relative(*topic, UtcNanos(std::chrono::nanoseconds(static_cast<std::int64_t>(size) * -7919)), true);
    // Rendering is canonical: parsing it again gives the same topic, except where normalisation
    // applies once more (the cryptoquant "flow/" rewrite, a candle symbol rewritten again).
    if (topic->provider == "cryptoquant" || topic->endpoint == "candle") return 0;
    const auto again = Topic::parse(rendered);
    if (!again.ok() || !(*again == *topic) || again->to_string() != rendered) __builtin_trap();
    return 0;
}
