#pragma once

// The process-wide asynchronous runtime: one io_context run by one worker thread per core, less the
// core that the interpreter's event loop needs (at least one worker). It is
// built on first use, not at import, and never torn down while work may still use it; at
// interpreter exit `stop()` ends the workers so that none outlives the interpreter.

#include <boost/asio/io_context.hpp>

#include "runtime/generation.hpp"

namespace quorvex::runtime {

/// The shared io_context, starting its workers on the first call. Thread-safe.
boost::asio::io_context& io_context();

/// True once the workers have been started.
bool started() noexcept;

/// Stops the workers and joins them. Pending work is abandoned, not destroyed: its frames may
/// hold handles whose release is not safe any more at that point. Idempotent.
void stop() noexcept;

}  // namespace quorvex::runtime
