// One binding function per C++ part of the host; module.cpp calls them all.
#pragma once
#include <pybind11/pybind11.h>

namespace velmoria::host {
void bind_pcm(pybind11::module_& m);       // pcm.cpp: sliding PCM buffer
void bind_wsola(pybind11::module_& m);     // wsola.cpp: WSOLA time stretch
void bind_planes(pybind11::module_& m);    // planes.cpp: decoder input planes
void bind_rgb(pybind11::module_& m);       // rgb.cpp: RGB888 conversion, colour kernels, worker pool
void bind_renderer(pybind11::module_& m);  // renderer.cpp: per-chunk pipeline of the renderer
void bind_serve(pybind11::module_& m);     // serve.cpp: frame protocol loop
}  // namespace velmoria::host
