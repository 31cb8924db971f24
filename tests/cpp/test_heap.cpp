// Binary heap: exact layouts, ties, the degenerate sizes, and random
// operation sequences against a sorted reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lib/heap.h"

using namespace qv;

namespace {

struct Item {
  int key;
  int id;  // tells equal keys apart; never compared
};

// Subtraction works as a three-way result while the difference fits in an int, as it does for the
// small keys used here.
int by_key(void* a, void* b) {
  return static_cast<Item*>(a)->key - static_cast<Item*>(b)->key;
}
int by_int(void* a, void* b) {
  int x = *static_cast<int*>(a), y = *static_cast<int*>(b);
  return x < y ? -1 : x > y;
}

std::vector<int> keys(const std::vector<Item>& v) {
  std::vector<int> k;
  for (auto& i : v) k.push_back(i.key);
  return k;
}
std::vector<int> ids(const std::vector<Item>& v) {
  std::vector<int> k;
  for (auto& i : v) k.push_back(i.id);
  return k;
}

// The ids are the input positions, so an expected id list says which input element ends up in each
// slot.
std::vector<Item> items(std::initializer_list<int> ks) {
  std::vector<Item> v;
  int id = 0;
  for (int k : ks) v.push_back({k, id++});
  return v;
}

}  // namespace

// The layout after a build follows the sift-down steps exactly; between
// equal children the left one rises, and equal keys never move.
TEST(Heap, BuildLayouts) {
  struct Case {
    const char* name;
    std::vector<Item> in;
    std::vector<int> want_ids;
  } cases[] = {
      {"descending", items({5, 4, 3, 2, 1}), {4, 3, 2, 0, 1}},
      {"tie takes left child", items({2, 1, 1}), {1, 0, 2}},
      {"all equal stay", items({7, 7, 7, 7, 7, 7}), {0, 1, 2, 3, 4, 5}},
      {"right child smaller", items({1, 1, 0}), {2, 1, 0}},
      {"head equal to child stays", items({1, 1, 2}), {0, 1, 2}},
      {"already a heap", items({1, 2, 3, 4}), {0, 1, 2, 3}},
      {"one", items({9}), {0}},
      {"none", {}, {}},
  };
  // In the descending case 4 first swaps with 1, giving 5 1 3 2 4; then 5 sinks past 1 and 2,
  // giving 1 2 3 5 4, whose ids are 4 3 2 0 1.
  for (auto& c : cases) {
    auto v = c.in;
    heap_build(v.data(), sizeof(Item), static_cast<int>(v.size()), by_key);
    EXPECT_EQ(ids(v), c.want_ids) << c.name;
  }
}

TEST(Heap, AddItemTieStaysBelowParent) {
  auto v = items({3, 5, 4});
  int num = 3;
  v.push_back({3, 9});  // ties with the head, its eventual parent
  // The caller stores the new element at index num before the call, and heap_additem then raises
  // num.
  heap_additem(v.data(), sizeof(Item), &num, by_key);
  EXPECT_EQ(num, 4);
  EXPECT_EQ(ids(v), (std::vector<int>{0, 9, 2, 1}));  // passed 5, stopped under the equal 3
}

TEST(Heap, DeleteHeadLeavesRemovedPastEnd) {
  auto v = items({1, 4, 2, 8});
  int num = 4;
  // The head changes places with the last element, giving 8 4 2 1, and 8 then sinks below its
  // smaller child 2, leaving 2 4 8 in front of the removed 1.
  heap_deletehead(v.data(), sizeof(Item), &num, by_key);
  EXPECT_EQ(num, 3);
  EXPECT_EQ(v[3].key, 1);
  EXPECT_EQ(keys(v), (std::vector<int>{2, 4, 8, 1}));

  auto one = items({6});
  int n1 = 1;
  heap_deletehead(one.data(), sizeof(Item), &n1, by_key);
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(one[0].key, 6);
}

TEST(Heap, ZeroSizeMovesNothingButCounts) {
  int calls = 0;
  static int* counter;
  counter = &calls;
  auto cmp = [](void*, void*) {
    (*counter)++;
    return 1;  // would swap everything if bytes moved
  };
  unsigned char guard[4] = {1, 2, 3, 4};
  int num = 3;
  heap_build(guard, 0, num, cmp);
  heap_additem(guard, 0, &num, cmp);
  EXPECT_EQ(num, 4);
  heap_deletehead(guard, 0, &num, cmp);
  EXPECT_EQ(num, 3);
  heap_sort(guard, 0, num, cmp);
  EXPECT_EQ(std::vector<unsigned char>(guard, guard + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
  // The comparator did run, so the unchanged guard bytes are not merely the result of an early
  // return.
  EXPECT_GT(calls, 0);
}

// Random mixes of add, delete, head changes and a final sort, checked
// against a sorted copy; the typed heap must give the same array as the
// byte heap at every step.
TEST(Heap, RandomOperationsAgainstReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    // Half the capacity is filled at first, which leaves room to add, and a capacity of 1 starts
    // from an empty heap.
    const int cap = 1 + static_cast<int>(rng() % 300);
    std::vector<int> bytes_heap(cap), typed(cap);
    std::vector<int> ref;
    // Fifty possible values make ties common, and ties are where two sift orders could differ.
    for (int i = 0; i < cap / 2; i++) bytes_heap[i] = static_cast<int>(rng() % 50);
    int num = cap / 2, tnum = num;
    typed = bytes_heap;
    ref.assign(bytes_heap.begin(), bytes_heap.begin() + num);
    auto less = [](const int& a, const int& b) { return a < b ? -1 : a > b; };
    heap_build(bytes_heap.data(), sizeof(int), num, by_int);
    typed_heap::build(typed.data(), tnum, less);
    ASSERT_EQ(bytes_heap, typed);
    for (int op = 0; op < 400; op++) {
      int what = static_cast<int>(rng() % 3);
      // An add on a full heap falls through to the head change below; a delete or a head change on
      // an empty heap does nothing.
      if (what == 0 && num < cap) {
        int k = static_cast<int>(rng() % 50);
        bytes_heap[num] = typed[tnum] = k;
        ref.push_back(k);
        heap_additem(bytes_heap.data(), sizeof(int), &num, by_int);
        typed_heap::additem(typed.data(), &tnum, less);
      } else if (what == 1 && num > 0) {
        int head = bytes_heap[0];
        heap_deletehead(bytes_heap.data(), sizeof(int), &num, by_int);
        typed_heap::deletehead(typed.data(), &tnum, less);
        EXPECT_EQ(bytes_heap[num], head);
        // Erasing through one iterator removes a single copy, so other equal values stay in the
        // reference.
        ref.erase(std::find(ref.begin(), ref.end(), head));
      } else if (num > 0) {
        int old = bytes_heap[0];
        int k = static_cast<int>(rng() % 50);
        bytes_heap[0] = typed[0] = k;
        *std::find(ref.begin(), ref.end(), old) = k;
        heap_changedhead(bytes_heap.data(), sizeof(int), num, by_int);
        typed_heap::changedhead(typed.data(), tnum, less);
      }
      ASSERT_EQ(num, tnum);
      // The whole arrays are compared, slots past num included, so both heaps must leave removed
      // elements in the same places.
      ASSERT_EQ(bytes_heap, typed);
      if (num > 0) { ASSERT_EQ(bytes_heap[0], *std::min_element(ref.begin(), ref.end())); }
    }
    heap_sort(bytes_heap.data(), sizeof(int), num, by_int);
    typed_heap::sort(typed.data(), tnum, less);
    std::vector<int> sorted(bytes_heap.begin(), bytes_heap.begin() + num);
    // The heap keeps its smallest element in front, and sorting moves the heads to the back in
    // turn, so the result is in descending order.
    std::sort(ref.begin(), ref.end(), std::greater<int>());
    EXPECT_EQ(sorted, ref);
    EXPECT_EQ(bytes_heap, typed);
  }
}

// Elements wider than the 8-byte swap pieces keep all their bytes.
TEST(Heap, OddSizedElementsSwapWhole) {
  struct Wide {
    int key;
    char tag[9];
  };
  std::vector<Wide> v;
  for (int k : {9, 3, 7, 1, 5}) {
    Wide w{};
    w.key = k;
    // Three letters, five digits and the terminator fill the nine bytes of tag exactly.
    std::snprintf(w.tag, sizeof w.tag, "tag%05d", k);
    v.push_back(w);
  }
  auto cmp = [](void* a, void* b) { return static_cast<Wide*>(a)->key - static_cast<Wide*>(b)->key; };
  heap_build(v.data(), sizeof(Wide), 5, cmp);
  heap_sort(v.data(), sizeof(Wide), 5, cmp);
  std::vector<int> got;
  // The expected tag is rebuilt from the key, so a swap that moved part of an element would show
  // as a mismatched pair.
  for (auto& w : v) {
    got.push_back(w.key);
    char want[9];
    std::snprintf(want, sizeof want, "tag%05d", w.key);
    EXPECT_STREQ(w.tag, want);
  }
  EXPECT_EQ(got, (std::vector<int>{9, 7, 5, 3, 1}));
}
