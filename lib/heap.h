// Binary heap over a caller-owned array of fixed-size elements.
//
// Positions are 1-based: position p is the element at byte offset
// (p - 1) * size; its children are 2p and 2p + 1. The comparison returns a
// negative value when `a` must stand nearer the head than `b`, positive when
// `b` must, 0 when either may; equal keys never move an element. The caller
// owns both the array and its count, and guarantees room for heap_additem.
//
// The void* operations move elements by swapping their bytes. The same
// algorithm is offered over a typed array (qv::typed_heap) for callers that
// want the comparison inlined.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

namespace qv {

typedef int (*heap_comp)(void* a, void* b);

// Arranges an arbitrary array of `num` elements into a heap.
void heap_build(void* heap, int size, int num, heap_comp hc);
// Sifts the element at position `curr` down within a heap of `num` elements.
void heap_heapify(void* heap, int size, int num, int curr, heap_comp hc);
// Restores the heap after the caller changed the head's key.
void heap_changedhead(void* heap, int size, int num, heap_comp hc);
// Removes the head: it ends just past the new end, at position *num + 1.
void heap_deletehead(void* heap, int size, int* num, heap_comp hc);
// Adds the element the caller stored at position *num + 1.
void heap_additem(void* heap, int size, int* num, heap_comp hc);
// Sorts a built heap in place: decreasing under hc, the least element last.
void heap_sort(void* heap, int size, int num, heap_comp hc);

namespace heap_detail {

// Ops provides cmp(p, q) -> int and swap(p, q) over 1-based positions.
template <class Ops>
inline void sift_down(Ops& ops, size_t num, size_t curr) {
  size_t child = 2 * curr;
  while (child <= num) {
    if (child < num && ops.cmp(child + 1, child) < 0) child++;
    if (ops.cmp(curr, child) <= 0) break;
    ops.swap(curr, child);
    curr = child;
    child = 2 * curr;
  }
}

template <class Ops>
inline void sift_up(Ops& ops, size_t curr) {
  size_t parent = curr / 2;
  while (parent != 0) {
    if (ops.cmp(curr, parent) >= 0) break;
    ops.swap(curr, parent);
    curr = parent;
    parent = curr / 2;
  }
}

template <class Ops>
inline void build(Ops& ops, size_t num) {
  for (size_t p = num / 2; p >= 1; p--) sift_down(ops, num, p);
}

template <class Ops>
inline void sort(Ops& ops, size_t num) {
  while (num > 1) {
    num--;
    ops.swap(1, num + 1);
    sift_down(ops, num, 1);
  }
}

template <class T, class Cmp>
struct TypedOps {
  T* a;
  Cmp& hc;
  int cmp(size_t p, size_t q) { return hc(a[p - 1], a[q - 1]); }
  void swap(size_t p, size_t q) { std::swap(a[p - 1], a[q - 1]); }
};

}  // namespace heap_detail

// The same operations over T elements with an inlined comparison
// hc(const T&, const T&) -> int.
namespace typed_heap {

template <class T, class Cmp>
void build(T* heap, int num, Cmp hc) {
  heap_detail::TypedOps<T, Cmp> ops{heap, hc};
  if (num > 1) heap_detail::build(ops, static_cast<size_t>(num));
}
template <class T, class Cmp>
void heapify(T* heap, int num, int curr, Cmp hc) {
  heap_detail::TypedOps<T, Cmp> ops{heap, hc};
  if (num > 0 && curr > 0) heap_detail::sift_down(ops, static_cast<size_t>(num), static_cast<size_t>(curr));
}
template <class T, class Cmp>
void changedhead(T* heap, int num, Cmp hc) {
  heapify(heap, num, 1, hc);
}
template <class T, class Cmp>
void deletehead(T* heap, int* num, Cmp hc) {
  heap_detail::TypedOps<T, Cmp> ops{heap, hc};
  if (*num <= 0) return;
  (*num)--;
  ops.swap(1, static_cast<size_t>(*num) + 1);
  heap_detail::sift_down(ops, static_cast<size_t>(*num), 1);
}
template <class T, class Cmp>
void additem(T* heap, int* num, Cmp hc) {
  heap_detail::TypedOps<T, Cmp> ops{heap, hc};
  (*num)++;
  heap_detail::sift_up(ops, static_cast<size_t>(*num));
}
template <class T, class Cmp>
void sort(T* heap, int num, Cmp hc) {
  heap_detail::TypedOps<T, Cmp> ops{heap, hc};
  if (num > 1) heap_detail::sort(ops, static_cast<size_t>(num));
}

}  // namespace typed_heap

}  // namespace qv
