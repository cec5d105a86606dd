#include "bind.hpp"

namespace velmoria::host {
void bind_renderer(pybind11::module_& m) {}
}  // namespace velmoria::host
