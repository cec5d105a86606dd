// Frame protocol of the host process: audio records in on one descriptor,
// numbered RGB888 frame records out on another.
//
// Input records open with an unsigned 32-bit little-endian step word:
// 0xFFFFFFFF flush, 0xFFFFFFFE reset, anything else above MAX_RECORD_SAMPLES a
// desync, else that many little-endian float32 samples follow. Frame records
// are a signed 32-bit little-endian index and the frame's bytes; a flush ends
// with the marker -1.
//
// Reads land straight in the numpy array handed to the renderer, and frame
// pixels go to the output descriptor straight from the renderer's buffers
// (writev over the whole batch), so no sample or pixel is copied here. The
// GIL is released around every blocking read and write.
#include "serve.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::host {
namespace {

#ifndef IOV_MAX
#define IOV_MAX 1024
#endif

[[noreturn]] void raise_errno(int err) {
    py::gil_scoped_acquire gil;
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Called without the GIL after a system call was interrupted: lets the
// interpreter run its signal handlers (KeyboardInterrupt and the like).
void check_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::array<unsigned char, 4> le32_bytes(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
            static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

// A buffer-protocol view that is released with the GIL held.
struct View {
    Py_buffer buf{};
    bool held = false;
    py::object keep;  // holds a contiguous copy when the source was not contiguous
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held) PyBuffer_Release(&buf);
    }
};

// Contiguous bytes of `obj`, in C order. Buffers that are already contiguous
// (the renderer's frame views) are used in place.
void take_view(View& v, py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &v.buf, PyBUF_C_CONTIGUOUS) == 0) {
        v.held = true;
        return;
    }
    PyErr_Clear();
    v.keep = py::memoryview(py::reinterpret_borrow<py::object>(obj)).attr("tobytes")();
    if (PyObject_GetBuffer(v.keep.ptr(), &v.buf, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    v.held = true;
}

int32_t frame_index(py::handle obj) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX)
        throw py::value_error("frame index does not fit a signed 32-bit header");
    return static_cast<int32_t>(v);
}

}  // namespace

size_t read_full(int fd, void* dst, size_t n) {
    auto* p = static_cast<char*>(dst);
    size_t got = 0;
    py::gil_scoped_release nogil;
    while (got < n) {
        const size_t want = std::min<size_t>(n - got, static_cast<size_t>(SSIZE_MAX));
        const ssize_t r = ::read(fd, p + got, want);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            check_signals();
        } else {
            raise_errno(errno);
        }
    }
    return got;
}

void write_all(int fd, std::vector<struct iovec>& iov) {
    py::gil_scoped_release nogil;
    size_t at = 0;
    while (at < iov.size()) {
        if (iov[at].iov_len == 0) {
            ++at;
            continue;
        }
        const int cnt = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
        const ssize_t w = ::writev(fd, iov.data() + at, cnt);
        if (w < 0) {
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            raise_errno(errno);
        }
        // Advance past what went out; a partial write leaves the rest of the
        // current piece in place for the next round.
        auto left = static_cast<size_t>(w);
        while (left > 0 && at < iov.size()) {
            if (left >= iov[at].iov_len) {
                left -= iov[at].iov_len;
                ++at;
            } else {
                iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
                iov[at].iov_len -= left;
                left = 0;
            }
        }
    }
}

void write_batch(int fd, py::handle frames, bool end_marker) {
    // Headers and views must stay where they are while the iovecs point at them.
    std::vector<std::array<unsigned char, 4>> heads;
    std::vector<std::unique_ptr<View>> views;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(frames)) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw py::value_error("frame record must be a pair (index, frame)");
        heads.push_back(le32_bytes(frame_index(pair[0])));
        views.push_back(std::make_unique<View>());
        take_view(*views.back(), pair[1]);
    }
    static const std::array<unsigned char, 4> marker = le32_bytes(-1);
    std::vector<struct iovec> iov;
    iov.reserve(2 * heads.size() + 1);
    for (size_t k = 0; k < heads.size(); ++k) {
        iov.push_back({heads[k].data(), heads[k].size()});
        iov.push_back({views[k]->buf.buf, static_cast<size_t>(views[k]->buf.len)});
    }
    if (end_marker) iov.push_back({const_cast<unsigned char*>(marker.data()), marker.size()});
    write_all(fd, iov);
}

py::tuple serve_loop(py::object renderer, int in_fd, int out_fd, double rtf_every, py::object on_rtf) {
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    py::object feed = renderer.attr("feed");
    py::object ready = renderer.attr("ready_chunks");
    py::object flush = renderer.attr("flush_chunks");
    py::object reset = renderer.attr("reset");
    const py::dtype f32le("<f4");

    auto last_rtf_log = clock::now();
    for (;;) {
        unsigned char wb[4];
        if (read_full(in_fd, wb, 4) < 4) return py::make_tuple(0, 0);
        const uint32_t word = le32(wb);
        if (word == FLUSH_WORD) {
            py::object batch = flush();
            write_batch(out_fd, batch, true);
            continue;
        }
        if (word == RESET_WORD) {
            reset();
            continue;
        }
        if (word > MAX_RECORD_SAMPLES) return py::make_tuple(1, word);

        const auto n = static_cast<py::ssize_t>(word);
        py::array pcm(f32le, std::vector<py::ssize_t>{n});
        if (n > 0) {
            const size_t bytes = static_cast<size_t>(n) * 4;
            // The partial record of an input that ends mid-payload is dropped.
            if (read_full(in_fd, pcm.mutable_data(), bytes) < bytes) return py::make_tuple(0, 0);
        }
        // A long record is handed to the renderer a steady chunk's worth at a time, and the
        // frames that are ready go out after each piece: the frames and their order are the
        // same as for one feed (they never depend on how the audio is split), but a record of
        // the largest size no longer makes the renderer hold thousands of frames at once.
        if (n <= FEED_PIECE) {
            feed(pcm);
            write_batch(out_fd, ready(), false);
        } else {
            for (py::ssize_t i = 0; i < n; i += FEED_PIECE) {
                feed(pcm[py::slice(i, std::min(n, i + FEED_PIECE), 1)]);
                write_batch(out_fd, ready(), false);
            }
        }
        pcm = py::array();

        const auto now = clock::now();
        if (seconds(last_rtf_log, now) > rtf_every && py::bool_(on_rtf())) last_rtf_log = now;
    }
}

void bind_serve(py::module_& m) {
    m.attr("FLUSH_WORD") = py::int_(FLUSH_WORD);
    m.attr("RESET_WORD") = py::int_(RESET_WORD);
    m.attr("MAX_RECORD_SAMPLES") = py::int_(MAX_RECORD_SAMPLES);

    m.def(
        "serve_loop", &serve_loop, py::arg("renderer"), py::arg("in_fd"), py::arg("out_fd"),
        py::arg("rtf_every"), py::arg("on_rtf"),
        "Serve the frame protocol until the input ends or desyncs. Returns (status, word): "
        "(0, 0) at end of input, (1, word) for a step word that breaks the framing. "
        "on_rtf() is called after an audio record once rtf_every seconds have passed since the "
        "last time it returned true.");
    m.def(
        "read_exact",
        [](int fd, py::ssize_t n) -> py::object {
            if (n < 0) throw py::value_error("negative read size");
            auto data = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, n));
            if (!data) throw py::error_already_set();
            if (read_full(fd, PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(n)) < static_cast<size_t>(n))
                return py::none();
            return data;
        },
        py::arg("fd"), py::arg("n"),
        "Read exactly n bytes from fd; None when the input ends first.");
    m.def(
        "write_frames",
        [](int fd, py::iterable frames, bool end_marker) { write_batch(fd, frames, end_marker); },
        py::arg("fd"), py::arg("frames"), py::arg("end_marker") = false,
        "Write (index, frame) records, and optionally the end-of-flush marker, in one go.");
}

}  // namespace velmoria::host
