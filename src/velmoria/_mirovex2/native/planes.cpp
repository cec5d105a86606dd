#include "bind.hpp"

namespace velmoria::host {
void bind_planes(pybind11::module_& m) {}
}  // namespace velmoria::host
