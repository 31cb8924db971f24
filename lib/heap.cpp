/*
 * Runs the heap algorithms of heap_detail on elements whose type is known only by byte size. The
 * entry points wrap the caller's array, size and comparison in a ByteOps, through which the
 * templates compare and swap. Nothing is kept between calls, so the order left in the array is the
 * only state.
 */
#include "lib/heap.h"

#include <cstdint>

namespace qv {

namespace {

// Elements of `size` bytes, swapped in 8-byte pieces and then bytewise.
struct ByteOps {
  unsigned char* base;
  size_t size;
  heap_comp hc;

  unsigned char* at(size_t p) const { return base + (p - 1) * size; }
  int cmp(size_t p, size_t q) const { return hc(at(p), at(q)); }
  void swap(size_t p, size_t q) const {
    unsigned char* a = at(p);
    unsigned char* b = at(q);
    size_t n = size;
    // A 12-byte element takes one pass here and leaves 4 bytes for the loop below; memcpy keeps
    // this valid at any alignment.
    while (n >= 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      std::memcpy(a, &y, 8);
      std::memcpy(b, &x, 8);
      a += 8;
      b += 8;
      n -= 8;
    }
    while (n-- > 0) {
      unsigned char t = *a;
      *a++ = *b;
      *b++ = t;
    }
  }
};

ByteOps ops_of(void* heap, int size, heap_comp hc) {
  // A negative size becomes 0, so swaps move nothing.
  return ByteOps{static_cast<unsigned char*>(heap), size > 0 ? static_cast<size_t>(size) : 0, hc};
}

}  // namespace

void heap_heapify(void* heap, int size, int num, int curr, heap_comp hc) {
  if (num <= 0 || curr <= 0) return;
  ByteOps ops = ops_of(heap, size, hc);
  heap_detail::sift_down(ops, static_cast<size_t>(num), static_cast<size_t>(curr));
}

void heap_build(void* heap, int size, int num, heap_comp hc) {
  if (num <= 1) return;
  ByteOps ops = ops_of(heap, size, hc);
  heap_detail::build(ops, static_cast<size_t>(num));
}

void heap_changedhead(void* heap, int size, int num, heap_comp hc) {
  heap_heapify(heap, size, num, 1, hc);
}

void heap_deletehead(void* heap, int size, int* num, heap_comp hc) {
  if (*num <= 0) return;
  ByteOps ops = ops_of(heap, size, hc);
  (*num)--;
  // From 5 elements the count is now 4: positions 1 and 5 swap, and the sift over 4 leaves the old
  // head alone.
  ops.swap(1, static_cast<size_t>(*num) + 1);
  heap_detail::sift_down(ops, static_cast<size_t>(*num), 1);
}

void heap_additem(void* heap, int size, int* num, heap_comp hc) {
  ByteOps ops = ops_of(heap, size, hc);
  (*num)++;
  // Only the new element can be out of order, and only with its ancestors.
  heap_detail::sift_up(ops, static_cast<size_t>(*num));
}

void heap_sort(void* heap, int size, int num, heap_comp hc) {
  if (num <= 1) return;
  ByteOps ops = ops_of(heap, size, hc);
  heap_detail::sort(ops, static_cast<size_t>(num));
}

}  // namespace qv
