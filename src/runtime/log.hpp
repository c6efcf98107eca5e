#pragma once

// The log facade of the native core. Components write records here; whoever embeds the core
// installs one sink (the Python boundary forwards to Python's `logging`). Without a sink, records
// are dropped. Writing a record never blocks on anything but the sink's own short lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::runtime::log {

enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

struct Record {
    Level level;
    std::string target;   ///< the component, e.g. "quorvex_websocket"; "::" separates sub-targets
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
};

class Sink {
public:
    virtual ~Sink() = default;
    /// A cheap check, callable from any thread: may a record at `level` for `target` be wanted?
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void write(Record record) noexcept = 0;
};

/// Installs the process-wide sink; false (and nothing changes) when one is already installed.
/// The sink must live for the rest of the process.
bool install_sink(Sink& sink) noexcept;

bool enabled(Level level, std::string_view target) noexcept;

/// Passes the record to the sink if one is installed and it wants the level.
void write(Level level, std::string_view target, std::string message,
           const char* file = nullptr, std::uint32_t line = 0) noexcept;

}  // namespace quorvex::runtime::log

/// Formats nothing unless the level is enabled: `QUORVEX_LOG(info, "quorvex_websocket", text)`.
#define QUORVEX_LOG(level, target, message)                                                      \
    do {                                                                                         \
        if (::quorvex::runtime::log::enabled(::quorvex::runtime::log::Level::level, (target))) { \
            ::quorvex::runtime::log::write(::quorvex::runtime::log::Level::level, (target),      \
                                           (message), __FILE__, __LINE__);                       \
        }                                                                                        \
    } while (false)
