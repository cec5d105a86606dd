// One binding function per kernel group of the s2u renderer; module.cpp calls them all.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace velmoria::s2u {

void bind_warp(pybind11::module_& m);    // warp.cpp: sampling coordinates and curvature correction
void bind_region(pybind11::module_& m);  // region.cpp: region reach, coordinate maps and blend
void bind_frames(pybind11::module_& m);  // frames.cpp: float frames to RGB bytes

// Checks that `a` is a C-contiguous float32 array of the given shape (-1: any extent) and
// returns it; `name` appears in the messages.
inline pybind11::array_t<float> f32_array(const pybind11::array& a, const char* name,
                                          std::initializer_list<int64_t> shape, bool writable = false) {
    namespace py = pybind11;
    if (!a.dtype().is(py::dtype::of<float>()))
        throw py::type_error(std::string(name) + " must be a float32 array");
    if (a.ndim() != py::ssize_t(shape.size()))
        throw py::value_error(std::string(name) + " must have " + std::to_string(shape.size()) + " axes");
    py::ssize_t ax = 0;
    for (int64_t want : shape) {
        if (want >= 0 && a.shape(ax) != want)
            throw py::value_error(std::string(name) + " has extent " + std::to_string(a.shape(ax)) + " on axis " +
                                  std::to_string(ax) + ", expected " + std::to_string(want));
        ++ax;
    }
    if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(name) + " must be C-contiguous");
    if (writable && !a.writeable()) throw py::value_error(std::string(name) + " must be writable");
    return py::reinterpret_borrow<py::array_t<float>>(a);
}

}  // namespace velmoria::s2u
