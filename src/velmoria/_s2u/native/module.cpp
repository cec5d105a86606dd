// Bindings of the s2u renderer's C++ kernels. Each source file binds its own group of
// names; this file only gathers them into one extension module.
#include <pybind11/pybind11.h>

#include "bind.hpp"
#include "cpu.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "C++ kernels of the s2u frame renderer";
    velmoria::s2u::bind_warp(m);
    velmoria::s2u::bind_region(m);
    velmoria::s2u::bind_frames(m);
    m.def(
        "_use_vectors",
        [](bool on) { return velmoria::s2u::vectors_allowed().exchange(on); },
        pybind11::arg("on"),
        "Allows (True) or forbids (False) the vector paths of the kernels; returns the previous setting.");
}
