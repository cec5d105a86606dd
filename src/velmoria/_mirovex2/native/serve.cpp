#include "bind.hpp"

namespace velmoria::host {
void bind_serve(pybind11::module_& m) {}
}  // namespace velmoria::host
