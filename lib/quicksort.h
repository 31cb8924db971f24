// Sorting of 32-bit integer arrays (document numbers, set members).
//
// `quicksort` puts n signed 32-bit integers into ascending signed order in
// place. Arrays of 768 values or more are radix-sorted in linear time with a
// work array of n integers from Xmalloc; shorter ones (and long ones when
// that work array cannot be had) go through an in-place quicksort that
// leaves runs of at most 5 values, finished by one insertion sort.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

void quicksort(int32_t* ip, size_t n);

}  // namespace qv
