#include "bind.hpp"

namespace velmoria::host {
void bind_rgb(pybind11::module_& m) {}
}  // namespace velmoria::host
