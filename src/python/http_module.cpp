#include "python/submodules.hpp"

namespace quorvex::python {

bool add_http_members(PyObject*) noexcept {
    // The HTTP client's classes are registered here once they exist.
    return true;
}

}  // namespace quorvex::python
