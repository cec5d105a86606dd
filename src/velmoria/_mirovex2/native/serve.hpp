// Frame protocol of the host process (serve.cpp).
#pragma once
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

namespace velmoria::host {

inline constexpr uint32_t FLUSH_WORD = 0xFFFFFFFFu;
inline constexpr uint32_t RESET_WORD = 0xFFFFFFFEu;
inline constexpr uint32_t MAX_RECORD_SAMPLES = 16777216u;  // largest audio record, in samples
inline constexpr std::ptrdiff_t FEED_PIECE = 25600;  // samples per feed of a long record (one steady chunk)

// Reads up to n bytes from fd with the GIL released; fewer than n only when the
// input ended. Raises OSError on a read error.
size_t read_full(int fd, void* dst, size_t n);

// Writes every iovec in full with the GIL released (advancing them in place).
void write_all(int fd, std::vector<struct iovec>& iov);

// Writes a batch of (index, frame) records, then the end-of-flush marker when asked.
void write_batch(int fd, pybind11::handle frames, bool end_marker);

}  // namespace velmoria::host
