// Integer sorting, checked against std::sort on both sides of the radix cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lib/quicksort.h"
#include "lib/xmalloc.h"

using namespace qv;

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

void expect_sorted_like_std(std::vector<int32_t> values, const std::string& name) {
  std::vector<int32_t> expected = values;
  std::sort(expected.begin(), expected.end());
  quicksort(values.data(), values.size());
  ASSERT_TRUE(values == expected) << name << " (n = " << values.size() << ")";
}

// Value patterns that stress different paths: random words use every radix
// pass and the sign ordering, narrow ranges stop the radix sort early (and
// one stray high value must prevent that), runs and duplicates stress the
// partitioning.
std::vector<std::pair<std::string, std::function<int32_t(std::mt19937&, size_t, size_t)>>>
patterns() {
  return {
      {"random words", [](std::mt19937& g, size_t, size_t) { return int32_t(g()); }},
      {"bytes", [](std::mt19937& g, size_t, size_t) { return int32_t(g() & 0xff); }},
      {"bytes and one high value",
       [](std::mt19937& g, size_t i, size_t n) { return i == n / 2 ? int32_t(1) << 24 : int32_t(g() & 0xff); }},
      {"16-bit", [](std::mt19937& g, size_t, size_t) { return int32_t(g() & 0xffff); }},
      {"small signed", [](std::mt19937& g, size_t, size_t) { return int32_t(g() % 11) - 5; }},
      {"all negative", [](std::mt19937& g, size_t, size_t) { return -1 - int32_t(g() & 0x7fffffff); }},
      {"extremes", [](std::mt19937& g, size_t, size_t) {
         static const int32_t v[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
         return v[g() % 7];
       }},
      {"ascending", [](std::mt19937&, size_t i, size_t) { return int32_t(i) - 300; }},
      {"descending", [](std::mt19937&, size_t i, size_t n) { return int32_t(n - i) - 300; }},
      {"all equal", [](std::mt19937&, size_t, size_t) { return int32_t(-7); }},
      {"organ pipe", [](std::mt19937&, size_t i, size_t n) { return int32_t(std::min(i, n - i)); }},
  };
}

}  // namespace

TEST(Quicksort, WorkedExample) {
  int32_t v[] = {3, -1, 2};
  quicksort(v, 3);
  EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{-1, 2, 3}));
  quicksort(nullptr, 0);
}

TEST(Quicksort, PatternsAcrossSizesMatchStdSort) {
  // Below 5 only the insertion sort runs, 5..767 quicksort first, from 768
  // the radix sort.
  const size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 11, 64, 500, 767, 768, 769, 5000, 100000};
  std::mt19937 gen(12345);
  for (const auto& [name, make] : patterns()) {
    for (size_t n : sizes) {
      std::vector<int32_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = make(gen, i, n);
      expect_sorted_like_std(v, name);
    }
  }
}

TEST(Quicksort, TenMillionValuesWithNegativesAndDuplicates) {
  const size_t n = 10'000'000;
  std::mt19937 gen(2024);
  std::vector<int32_t> v(n);
  // Half the values from a narrow range give many duplicates.
  for (size_t i = 0; i < n; ++i) v[i] = (i & 1) ? int32_t(gen()) : int32_t(gen() % 2001) - 1000;
  v[17] = kMin;
  v[n - 3] = kMax;
  v[n / 2] = kMin;
  expect_sorted_like_std(std::move(v), "ten million");
}

TEST(Quicksort, LongArraySortsInPlaceWhenWorkArrayFails) {
  struct HookGuard {
    ~HookGuard() { reset_allocation_hooks(); }
  } guard;
  Xmalloc = [](size_t) -> void* { return nullptr; };
  std::mt19937 gen(7);
  for (size_t n : {768u, 20000u}) {
    std::vector<int32_t> v(n);
    for (auto& x : v) x = int32_t(gen());
    v[0] = kMax;
    v[n - 1] = kMin;
    expect_sorted_like_std(v, "no work array");
  }
}
