#include "lib/quicksort.h"

#include <cstring>
#include <utility>

#include "lib/xmalloc.h"

namespace qv {

namespace {

// From this length on the radix sort's linear passes beat comparisons.
constexpr size_t kRadixMin = 768;
// Partitions this short are left to the final insertion sort.
constexpr size_t kRunMax = 5;

// Least-significant-digit radix sort on 8-bit digits. The values are sorted
// as unsigned words; the last pass orders the top digit 0x80..0xff before
// 0x00..0x7f, which turns unsigned order into signed order. A value with any
// bit set above the digits done so far forces another pass, so arrays of
// small non-negative values finish early (negative ones always take all four
// passes, and only the fourth pass cares about the sign). False when the
// work array cannot be allocated; the array is then untouched.
bool radix_sort(int32_t* ip, size_t n) {
  XBuffer<uint32_t> work;
  if (!work.allocate(n)) return false;
  // int32_t and uint32_t may alias each other.
  uint32_t* keys = reinterpret_cast<uint32_t*>(ip);
  uint32_t* out = work.get();

  for (unsigned pass = 0; pass < 4; ++pass) {
    const unsigned shift = 8 * pass;
    size_t count[256] = {};
    uint32_t above = 0;
    if (pass < 3) {
      for (size_t i = 0; i < n; ++i) {
        uint32_t u = keys[i];
        ++count[(u >> shift) & 0xff];
        above |= u >> (shift + 8);
      }
    } else {
      for (size_t i = 0; i < n; ++i) ++count[keys[i] >> 24];
    }

    size_t offset[256];
    size_t pos = 0;
    if (pass < 3) {
      for (unsigned d = 0; d < 256; ++d) {
        offset[d] = pos;
        pos += count[d];
      }
    } else {
      for (unsigned d = 128; d < 256; ++d) {
        offset[d] = pos;
        pos += count[d];
      }
      for (unsigned d = 0; d < 128; ++d) {
        offset[d] = pos;
        pos += count[d];
      }
    }

    for (size_t i = 0; i < n; ++i) {
      uint32_t u = keys[i];
      out[offset[(u >> shift) & 0xff]++] = u;
    }
    std::swap(keys, out);
    if (pass < 3 && above == 0) break;
  }
  if (keys != reinterpret_cast<uint32_t*>(ip)) std::memcpy(ip, keys, n * sizeof(uint32_t));
  return true;
}

// Quicksort with median-of-three pivots over half-open ranges, leaving every
// range of at most kRunMax values unsorted. Each range is partitioned around
// its pivot, so the leftmost unsorted run holds the smallest values: the
// insertion sort that follows finds its sentinel among the first kRunMax.
// The larger part waits on the stack while the smaller is split next, which
// bounds the stack by log2(n) ranges (fewer than 8 below kRadixMin).
void partition_sort(int32_t* a, size_t n) {
  struct Range {
    size_t lo, hi;
  };
  Range stack[8 * sizeof(size_t)];
  int top = 0;
  size_t lo = 0, hi = n;
  for (;;) {
    if (hi - lo <= kRunMax) {
      if (top == 0) break;
      --top;
      lo = stack[top].lo;
      hi = stack[top].hi;
      continue;
    }
    const size_t last = hi - 1;
    const size_t mid = lo + (hi - lo) / 2;
    if (a[mid] < a[lo]) std::swap(a[mid], a[lo]);
    if (a[last] < a[mid]) {
      std::swap(a[last], a[mid]);
      if (a[mid] < a[lo]) std::swap(a[mid], a[lo]);
    }
    // a[lo] <= pivot <= a[last] now stop both scans; the pivot waits at
    // last - 1 and goes to its final place at the end.
    const int32_t pivot = a[mid];
    std::swap(a[mid], a[last - 1]);
    size_t i = lo, j = last - 1;
    for (;;) {
      while (a[++i] < pivot) {
      }
      while (pivot < a[--j]) {
      }
      if (i >= j) break;
      std::swap(a[i], a[j]);
    }
    std::swap(a[i], a[last - 1]);

    const size_t left_n = i - lo, right_n = hi - i - 1;
    if (left_n < right_n) {
      stack[top++] = {i + 1, hi};
      hi = i;
    } else {
      stack[top++] = {lo, i};
      lo = i + 1;
    }
  }
}

// Insertion sort behind a sentinel: the smallest of the first kRunMax values
// (the smallest of all, after partition_sort) goes to the front, so the
// inner loop needs no bound check.
void insertion_sort(int32_t* a, size_t n) {
  if (n < 2) return;
  const size_t k = n < kRunMax ? n : kRunMax;
  size_t m = 0;
  for (size_t i = 1; i < k; ++i)
    if (a[i] < a[m]) m = i;
  std::swap(a[0], a[m]);
  for (size_t i = 1; i < n; ++i) {
    const int32_t v = a[i];
    size_t j = i;
    while (v < a[j - 1]) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

}  // namespace

void quicksort(int32_t* ip, size_t n) {
  if (n >= kRadixMin && radix_sort(ip, n)) return;
  // Without memory for the work array a long array is sorted in place.
  if (n >= kRunMax) partition_sort(ip, n);
  insertion_sort(ip, n);
}

}  // namespace qv
