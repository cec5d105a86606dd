/*
 * Keeps a sliding run of float32 audio that Python addresses by absolute sample offset. The
 * retained samples sit in storage_[start_, end_), base_ is the absolute offset of
 * storage_[start_], and fed_ always equals base_ + (end_ - start_). append writes into the free
 * tail, or else compacts the samples to the front, or else reallocates. discard_before advances
 * start_ and base_ together and may shrink the storage through allocate. The bindings accept only
 * plain ints, convert input to float32, and hand out NumPy views that share ownership of the
 * storage, so a view stays readable after a reallocation but no longer follows the buffer.
 */
#include "pcm.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "bind.hpp"

namespace py = pybind11;

namespace velmoria::host {

SlidingPCM::SlidingPCM(int64_t minimum_capacity) : minimum_capacity_(minimum_capacity) {
    if (minimum_capacity <= 0) throw std::invalid_argument("positive capacity required");
}

// Copies the retained samples to index 0 of fresh storage. A request below the live count is
// raised to it: with start_ 100, end_ 400 and capacity 100, the new capacity is 300. The new block
// is obtained before any field changes, so a failed allocation leaves the buffer as it was.
void SlidingPCM::allocate(int64_t capacity) {
    const int64_t live = end_ - start_;
    if (capacity < live) capacity = live;
    // Rejects capacities whose byte size would overflow size_t.
    if (capacity < 0 || uint64_t(capacity) > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    std::shared_ptr<float[]> fresh(new float[size_t(capacity)]);
    if (live > 0) std::memcpy(fresh.get(), storage_.get() + start_, size_t(live) * sizeof(float));
    moved_samples_ += live;
    storage_ = std::move(fresh);
    capacity_ = capacity;
    start_ = 0;
    end_ = live;
    allocations_ += 1;
    peak_capacity_ = std::max(peak_capacity_, capacity);
}

void SlidingPCM::append(const float* p, int64_t n, int64_t stride) {
    if (n <= 0) return;
    std::vector<float> snapshot;
    if (storage_ && capacity_ > 0) {
        // Bounds test on the input's address range against the storage's.
        const float* first = p;
        // The stride may be negative, so the lowest and highest addresses read are taken with min
        // and max, and hi_in is one past the highest.
        const float* last = p + (n - 1) * stride;
        const float* lo_in = std::min(first, last);
        const float* hi_in = std::max(first, last) + 1;
        const float* lo_st = storage_.get();
        const float* hi_st = lo_st + capacity_;
        // Half-open ranges overlap when each one starts before the other ends. Compaction or
        // reallocation below can move or free the bytes p points at, so overlapping input is
        // copied out first.
        if (lo_in < hi_st && lo_st < hi_in) {
            snapshot.resize(size_t(n));
            for (int64_t i = 0; i < n; ++i) snapshot[size_t(i)] = p[i * stride];
            aliased_samples_snapshotted_ += n;
            p = snapshot.data();
            stride = 1;
        }
    }
    const int64_t live = end_ - start_;
    // Three cases. With capacity 100, start 60, end 90 and n 20, the tail holds only 10, but 30 +
    // 20 fits, so the samples move to [0, 30) and the new ones go at 30. With n 80, 110 > 100, so
    // the storage grows to max(110, 200, minimum).
    if (capacity_ - end_ >= n) {
        // free tail takes it
    } else if (capacity_ >= live + n) {
        if (live > 0) std::memmove(storage_.get(), storage_.get() + start_, size_t(live) * sizeof(float));
        moved_samples_ += live;
        start_ = 0;
        end_ = live;
    } else {
        int64_t want = live + n;
        // Doubling saturates at INT64_MAX instead of overflowing.
        int64_t twice = capacity_ > INT64_MAX / 2 ? INT64_MAX : 2 * capacity_;
        allocate(std::max({want, twice, minimum_capacity_}));
    }
    // Computed only after any move, because start_, end_ and storage_ may have changed.
    float* dst = storage_.get() + end_;
    if (stride == 1) {
        std::memcpy(dst, p, size_t(n) * sizeof(float));
    } else {
        for (int64_t i = 0; i < n; ++i) dst[i] = p[i * stride];
    }
    end_ += n;
    // fed_ and end_ grow together, which keeps fed_ == base_ + live.
    fed_ += n;
    appended_samples_ += n;
}

void SlidingPCM::discard_before(int64_t absolute_sample) {
    if (absolute_sample < 0) throw std::invalid_argument("nonnegative absolute sample offset required");
    int64_t live = end_ - start_;
    // The drop is clamped to [0, live]. Offsets at or below base_ drop nothing, and offsets past
    // fed_ drop everything. With base 1000, live 500 and offset 1200, 200 samples go and base_
    // becomes 1200.
    int64_t drop = std::min(live, std::max<int64_t>(0, absolute_sample - base_));
    start_ += drop;
    base_ += drop;
    live = end_ - start_;
    // Shrinks to twice the live count, but not below the minimum. With capacity 204800 and live
    // 40000, the new capacity is max(51200, 80000) = 80000, which leaves half of it free before
    // the next growth.
    if (capacity_ > minimum_capacity_ && live <= capacity_ / 4) {
        allocate(std::max(minimum_capacity_, 2 * live));
    }
}

namespace {

// A plain Python int (not bool, not a NumPy integer) as int64; huge positive values saturate.
bool plain_int(py::handle h, int64_t& out) {
    // The exact check rejects bool, int subclasses and NumPy integers.
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    // Negative overflow gives LLONG_MIN, which callers then reject as negative.
    if (overflow > 0) v = LLONG_MAX;
    else if (overflow < 0) v = LLONG_MIN;
    else if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    out = int64_t(v);
    return true;
}

// A NumPy view of [off, off + n) of the buffer's storage that keeps the storage alive.
py::array storage_view(const SlidingPCM& b, int64_t off, int64_t n, bool writeable) {
    // The capsule owns a heap copy of the shared pointer and deletes it when NumPy releases the
    // array, which drops this view's share of the storage.
    auto* keep = new std::shared_ptr<float[]>(b.storage());
    py::capsule owner(keep, [](void* q) { delete static_cast<std::shared_ptr<float[]>*>(q); });
    float* base = keep->get() ? keep->get() + off : nullptr;
    static float empty_anchor = 0.0f;
    // A buffer with no storage yet has zero capacity and zero live samples. The empty array still
    // gets a non-null data address.
    if (!base) base = &empty_anchor;
    py::array_t<float> a({py::ssize_t(n)}, {py::ssize_t(sizeof(float))}, base, owner);
    // Clears the writeable flag directly in NumPy's array struct.
    if (!writeable) py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

}  // namespace

void bind_pcm(py::module_& m) {
    py::class_<SlidingPCM>(m, "_SlidingPCM",
                           "Audio store of the renderer: retained float32 samples addressed by absolute offset.")
        .def(py::init([](py::object cap) {
                 int64_t c = 0;
                 // Checked here as well, so that bool or NumPy integers raise ValueError instead
                 // of converting silently.
                 if (!plain_int(cap, c) || c <= 0) throw py::value_error("positive capacity required");
                 return SlidingPCM(c);
             }),
             py::arg("minimum_capacity") = SlidingPCM::kDefaultMinimumCapacity)
        .def_property_readonly("minimum_capacity", &SlidingPCM::minimum_capacity)
        .def_property_readonly("storage",
                               [](const SlidingPCM& b) { return storage_view(b, 0, b.capacity(), true); })
        .def_property_readonly("start", &SlidingPCM::start)
        .def_property_readonly("end", &SlidingPCM::end)
        .def_property_readonly("base", &SlidingPCM::base)
        .def_property_readonly("fed", &SlidingPCM::fed)
        .def_property_readonly("appended_samples", &SlidingPCM::appended_samples)
        .def_property_readonly("moved_samples", &SlidingPCM::moved_samples)
        .def_property_readonly("allocations", &SlidingPCM::allocations)
        .def_property_readonly("aliased_samples_snapshotted", &SlidingPCM::aliased_samples_snapshotted)
        .def_property_readonly("peak_capacity", &SlidingPCM::peak_capacity)
        .def_property_readonly(
            "live", [](const SlidingPCM& b) { return storage_view(b, b.start(), b.live_size(), true); },
            "The retained samples, a view of the storage (valid until the next change).")
        .def(
            "append",
            [](SlidingPCM& b, py::object pcm) {
                static py::object asarray = py::module_::import("numpy").attr("asarray");
                static py::object f32 = py::module_::import("numpy").attr("float32");
                // asarray can return an existing float32 array unchanged, including a view of this
                // buffer's own storage. That is the case append's overlap snapshot handles.
                py::array a = asarray(pcm, f32);
                if (a.size() == 0) return;
                if (a.ndim() != 1) throw py::value_error("one-dimensional PCM required");
                const float* p = static_cast<const float*>(a.data());
                // The stride is counted in elements and keeps its sign, so a reversed view is read
                // backwards without a copy.
                int64_t stride = a.strides(0) / py::ssize_t(sizeof(float));
                // A byte stride that is not a multiple of 4 cannot be stepped by float pointers,
                // so such input gets a contiguous copy.
                if (a.strides(0) % py::ssize_t(sizeof(float)) != 0) {
                    a = py::array_t<float, py::array::c_style | py::array::forcecast>(a);
                    p = static_cast<const float*>(a.data());
                    stride = 1;
                }
                b.append(p, a.size(), stride);
            },
            py::arg("pcm"), "Append samples at the end.")
        .def(
            "discard_before",
            [](SlidingPCM& b, py::object off) {
                int64_t v = 0;
                if (!plain_int(off, v) || v < 0)
                    throw py::value_error("nonnegative absolute sample offset required");
                b.discard_before(v);
            },
            py::arg("absolute_sample"), "Drop every retained sample below the absolute offset.")
        .def(
            "_allocate",
            [](SlidingPCM& b, py::object cap) {
                int64_t c = 0;
                if (!plain_int(cap, c)) throw py::type_error("integer capacity required");
                // Any negative or too-small capacity is raised to the live count inside allocate.
                b.allocate(c);
            },
            py::arg("capacity"))
        .def("counters", [](const SlidingPCM& b) {
            py::dict d;
            d["live_samples"] = b.live_size();
            // Each float32 sample takes 4 bytes.
            d["backing_bytes"] = 4 * b.capacity();
            d["peak_backing_bytes"] = 4 * b.peak_capacity();
            d["input_samples_copied"] = b.appended_samples();
            d["retained_samples_moved"] = b.moved_samples();
            d["aliased_samples_snapshotted"] = b.aliased_samples_snapshotted();
            d["allocations"] = b.allocations();
            d["absolute_base"] = b.base();
            d["absolute_fed"] = b.fed();
            return d;
        });
}

}  // namespace velmoria::host
