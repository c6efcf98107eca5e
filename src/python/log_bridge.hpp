#pragma once

// The bridge from the native core's log records to Python's `logging`.
//
// Native code never waits for the interpreter lock to log: a record passes a cached level check
// without the lock and goes into one ordered queue; a single delivery thread, started with the
// first record, hands the records to `logging` under the lock. Records at trace level never
// reach Python.
//
// The queue holds at most 65,536 records. Records that come faster than `logging` takes them (a
// peer flooding a stream with messages that each log a warning) would otherwise grow it without
// bound; beyond the limit they are dropped, and a warning from the "quorvex" logger, after the
// records that were delivered, says how many.
//
// Per target the bridge caches, for the life of the process, the logger (`getLogger` of the target
// with "::" replaced by ".") and the most verbose level that logger had enabled when the target's
// first record was delivered. Each record is checked once more with `isEnabledFor` before it is
// passed on, so a logger made less verbose later is still respected.

namespace quorvex::python {

/// Installs the bridge as the core's log sink. Requires the interpreter lock. Panics with
/// "Failed to initialize python logging" when `logging` cannot be imported, and panics when a
/// bridge is already installed in this process.
void install_log_bridge();

}  // namespace quorvex::python
