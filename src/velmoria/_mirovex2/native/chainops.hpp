// Numeric helpers of the model chain: latent-history shift and decoder batch padding.
#pragma once
#include <pybind11/pybind11.h>

namespace velmoria::host {
void bind_chain_ops(pybind11::module_& m);
}  // namespace velmoria::host
