#pragma once

// The runtime generation, apart from the runtime itself so that light headers can use it.

namespace quorvex::runtime {

/// Changes in the child of a fork, whose first use then builds a new runtime: objects bound to the
/// parent's io_context must be abandoned (never used or destroyed) when it changes, and locks that
/// the parent's workers may have held must start afresh.
unsigned generation() noexcept;

}  // namespace quorvex::runtime
