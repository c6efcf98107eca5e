#include "python/submodules.hpp"

namespace quorvex::python {

bool add_event_members(PyObject*) noexcept {
    // The WebSocket streaming function and classes are registered here once they exist.
    return true;
}

}  // namespace quorvex::python
