#include "bind.hpp"

namespace velmoria::host {
void bind_pcm(pybind11::module_& m) {}
}  // namespace velmoria::host
