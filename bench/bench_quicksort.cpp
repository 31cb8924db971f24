// quicksort against std::sort on the same random 32-bit values. Each
// iteration sorts a fresh copy; the copy is outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/quicksort.h"

namespace {

const std::vector<int32_t>& random_values(size_t n) {
  static std::vector<int32_t> values;
  if (values.size() != n) {
    std::mt19937 gen(42);
    values.resize(n);
    for (auto& v : values) v = int32_t(gen());
  }
  return values;
}

template <typename Sort>
void run(benchmark::State& state, Sort sort) {
  const size_t n = size_t(state.range(0));
  const std::vector<int32_t>& source = random_values(n);
  std::vector<int32_t> work(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(source.begin(), source.end(), work.begin());
    state.ResumeTiming();
    sort(work.data(), n);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_quicksort(benchmark::State& state) {
  run(state, [](int32_t* p, size_t n) { qv::quicksort(p, n); });
}

void BM_std_sort(benchmark::State& state) {
  run(state, [](int32_t* p, size_t n) { std::sort(p, p + n); });
}

// 500 takes the comparison path, the others the radix sort.
BENCHMARK(BM_quicksort)->Arg(500)->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort)->Arg(500)->Arg(100'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
