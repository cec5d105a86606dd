// Bindings of the live runtimes' C++ kernels: arguments are checked and converted here, the
// kernels run without the interpreter lock and never see a Python object.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <string>

#include "picture.hpp"
#include "samples.hpp"

namespace py = pybind11;
using namespace velmoria::runtimes;

namespace {

using U8 = py::array_t<uint8_t, py::array::c_style>;
using F32 = py::array_t<float, py::array::c_style>;

// A picture argument: 8-bit, height x width x 3; made contiguous when it is not.
U8 picture_arg(const py::handle& obj, const char* fn) {
    // py::array::ensure accepts anything numpy can turn into an array, such as nested lists; a
    // null result means the conversion failed, and the error names the calling function.
    py::array arr = py::array::ensure(obj);
    if (!arr) throw py::type_error(std::string(fn) + "() needs a picture array");
    // Only unsigned one-byte elements pass; int8 and uint16 pictures are refused here, before any
    // copy is made.
    if (arr.dtype().kind() != 'u' || arr.itemsize() != 1)
        throw py::type_error(std::string(fn) + "() needs 8-bit pictures, not " +
                             std::string(py::str(arr.dtype())));
    // The shape is checked before the contiguous conversion, so a bad shape is reported with its
    // real extents.
    if (arr.ndim() != 3 || arr.shape(2) != 3)
        throw py::value_error(std::string(fn) + "() needs a picture of height x width x 3, not shape " +
                              std::string(py::str(py::tuple(arr.attr("shape")))));
    // With c_style, array_t::ensure returns a C-contiguous array and copies only when the input is
    // strided; the dtype already matches, so no values change.
    U8 out = U8::ensure(arr);
    if (!out) throw py::error_already_set();
    return out;
}

// A 1-D float32 sample argument, made contiguous when it is not (other dtypes are refused).
F32 samples_arg(const py::handle& obj, const char* fn) {
    py::array arr = py::array::ensure(obj);
    if (!arr || arr.dtype().kind() != 'f' || arr.itemsize() != 4)
        throw py::type_error(std::string(fn) + "() needs 32-bit float samples");
    if (arr.ndim() != 1) throw py::value_error(std::string(fn) + "() takes one-dimensional samples");
    F32 out = F32::ensure(arr);
    if (!out) throw py::error_already_set();
    return out;
}

// Clamps a numpy extent into int range: any extent above kMaxSide becomes kMaxSide + 1, so the
// range checks reject it rather than a narrowing cast wrapping it. For example, 4294967301 becomes
// 16385, not 5.
int side(py::ssize_t v) { return v > kMaxSide ? kMaxSide + 1 : int(v); }

py::array compose(const py::handle& picture, int width, int height, bool swap) {
    U8 src = picture_arg(picture, "compose");
    const int sw = side(src.shape(1)), sh = side(src.shape(0));
    FitRect r;
    try {
        // fit_rect throws BadSize for any side outside 1..kMaxSide, including a zero-height
        // picture, and that becomes a ValueError. Its rectangle is only a check here, because
        // compose_fit computes it again.
        r = fit_rect(sw, sh, width, height);  // checks every size before anything is allocated
    } catch (const BadSize& e) {
        throw py::value_error(std::string("compose: ") + e.what());
    }
    (void)r;
    // The canvas is allocated only after the sizes are validated. At most it is 16384 x 16384 x 3
    // = 805,306,368 bytes.
    U8 dst({py::ssize_t(height), py::ssize_t(width), py::ssize_t(3)});
    // Raw pointers are taken while the interpreter lock is held; src and dst stay alive as locals
    // until the kernel returns.
    const uint8_t* s = src.data();
    uint8_t* d = dst.mutable_data();
    {
        py::gil_scoped_release nogil;
        compose_fit(s, sw, sh, d, width, height, swap);
    }
    return std::move(dst);
}

py::array swap_rb(const py::handle& picture) {
    U8 src = picture_arg(picture, "swap_rb");
    const int sw = side(src.shape(1)), sh = side(src.shape(0));
    // This is the same range that fit_rect enforces. It is checked here because this path calls
    // compose_fit directly, with no translation of BadSize.
    if (sw < 1 || sh < 1 || sw > kMaxSide || sh > kMaxSide)
        throw py::value_error("swap_rb: picture sides must be 1 to " + std::to_string(kMaxSide) + " pixels");
    U8 dst({py::ssize_t(sh), py::ssize_t(sw), py::ssize_t(3)});
    const uint8_t* s = src.data();
    uint8_t* d = dst.mutable_data();
    {
        py::gil_scoped_release nogil;
        // A canvas equal to the picture makes fit_rect return x = y = 0, w = sw, h = sh. For
        // example, with sw = 5 and sh = 3, h = (3*5*2 + 5) / 10 = 3. So compose_fit takes its
        // row-copy path with the swap and no scaling.
        compose_fit(s, sw, sh, d, sw, sh, true);
    }
    return std::move(dst);
}

py::array clean(const py::handle& samples) {
    F32 in = samples_arg(samples, "clean_f32");
    const size_t n = size_t(in.size());
    // A 1-D output of the same length, which may be 0.
    F32 out(std::vector<py::ssize_t>{py::ssize_t(n)});
    const float* s = in.data();
    float* d = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        clean_f32(s, d, n);
    }
    return std::move(out);
}

py::bytes pcm16(const py::handle& samples) {
    F32 in = samples_arg(samples, "f32_to_pcm16");
    const size_t n = size_t(in.size());
    // Two bytes per sample, zero-filled. The buffer is built with the lock held and written only
    // after the lock is released.
    std::string raw(n * 2, '\0');
    const float* s = in.data();
    {
        py::gil_scoped_release nogil;
        auto* d = reinterpret_cast<int16_t*>(raw.data());
        f32_to_pcm16(s, d, n);
        // 16-bit PCM on the wire is little-endian whatever the host's byte order.
        if constexpr (std::endian::native == std::endian::big)
            for (size_t i = 0; i < n; ++i) d[i] = int16_t(uint16_t(d[i]) << 8 | uint16_t(d[i]) >> 8);
    }
    // py::bytes copies raw into a new Python bytes object once the lock is back, because the
    // release scope has ended.
    return py::bytes(raw);
}

}  // namespace

PYBIND11_MODULE(_frames, m) {
    m.doc() = "C++ kernels of the live runtimes: pictures to size and BGR, samples cleaned and converted";
    // Python code can read the side limit without calling fit_rect.
    m.attr("MAX_SIDE") = py::int_(kMaxSide);
    m.def("compose", &compose, py::arg("picture"), py::arg("width"), py::arg("height"),
          py::arg("swap_rb") = false,
          "A new width x height x 3 canvas holding `picture` scaled to fit with its aspect ratio kept "
          "and centred, black around it; with swap_rb the first and third channels trade places.");
    // pybind11 refuses arguments that do not fit an int with a TypeError, before fit_rect ever
    // sees them.
    m.def("fit_rect",
          [](int sw, int sh, int dw, int dh) {
              try {
                  const FitRect r = fit_rect(sw, sh, dw, dh);
                  return py::make_tuple(r.x, r.y, r.w, r.h);
              } catch (const BadSize& e) {
                  throw py::value_error(std::string("fit_rect: ") + e.what());
              }
          },
          py::arg("src_width"), py::arg("src_height"), py::arg("width"), py::arg("height"),
          "(x, y, w, h) of a src_width x src_height picture fitted onto a width x height canvas.");
    m.def("swap_rb", &swap_rb, py::arg("picture"),
          "A new contiguous copy of an RGB picture in BGR order (or the other way round).");
    m.def("clean_f32", &clean, py::arg("samples"),
          "A contiguous float32 copy of the samples with NaN as 0 and infinities as +-1.");
    m.def("f32_to_pcm16", &pcm16, py::arg("samples"),
          "16-bit little-endian PCM bytes of float samples: clipped to [-1, 1], times 32767, rounded.");
}
