// Bindings of the mirovex-2 host's C++ parts. Each source file binds its own
// group of names; this file only gathers them into one extension module.
#include <pybind11/pybind11.h>

#include "bind.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "C++ core of the mirovex-2 renderer host";
    velmoria::host::bind_pcm(m);
    velmoria::host::bind_wsola(m);
    velmoria::host::bind_planes(m);
    velmoria::host::bind_rgb(m);
    velmoria::host::bind_renderer(m);
    velmoria::host::bind_serve(m);
}
