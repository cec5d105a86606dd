// Sliding PCM buffer: the renderer's audio store, addressed by absolute sample offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmoria::host {

// One contiguous run of retained 32-bit float samples inside a growable storage.
// Offsets count samples appended since construction and never wrap (64-bit).
class SlidingPCM {
public:
    static constexpr int64_t kDefaultMinimumCapacity = 51200;

    explicit SlidingPCM(int64_t minimum_capacity = kDefaultMinimumCapacity);  // requires > 0

    // Appends n samples read at p, p + stride, ...; input that may overlap the storage
    // is snapshotted first. Throws std::bad_alloc before any field changes.
    void append(const float* p, int64_t n, int64_t stride = 1);
    // Drops every retained sample below the absolute offset (requires >= 0), then shrinks
    // the storage when at most a quarter of it is in use.
    void discard_before(int64_t absolute_sample);
    // Moves the retained samples into a new storage of `capacity` (>= live count).
    void allocate(int64_t capacity);

    const float* live_data() const { return storage_.get() + start_; }
    int64_t live_size() const { return end_ - start_; }

    // The storage is shared so that views handed out keep it alive after replacement.
    const std::shared_ptr<float[]>& storage() const { return storage_; }
    int64_t capacity() const { return capacity_; }
    int64_t minimum_capacity() const { return minimum_capacity_; }
    int64_t start() const { return start_; }
    int64_t end() const { return end_; }
    int64_t base() const { return base_; }
    int64_t fed() const { return fed_; }
    int64_t appended_samples() const { return appended_samples_; }
    int64_t moved_samples() const { return moved_samples_; }
    int64_t allocations() const { return allocations_; }
    int64_t aliased_samples_snapshotted() const { return aliased_samples_snapshotted_; }
    int64_t peak_capacity() const { return peak_capacity_; }

private:
    int64_t minimum_capacity_;
    std::shared_ptr<float[]> storage_;
    int64_t capacity_ = 0;
    int64_t start_ = 0;
    int64_t end_ = 0;
    int64_t base_ = 0;
    int64_t fed_ = 0;
    int64_t appended_samples_ = 0;
    int64_t moved_samples_ = 0;
    int64_t allocations_ = 0;
    int64_t aliased_samples_snapshotted_ = 0;
    int64_t peak_capacity_ = 0;
};

}  // namespace velmoria::host
