#include "bind.hpp"

namespace velmoria::host {
void bind_wsola(pybind11::module_& m) {}
}  // namespace velmoria::host
