// Perfect-hash rates over real text: the Python standard library's sources
// (up to 16 MB of them), their words folded and stripped (stemming method 3).
//
//   BM_PerfHash        perf_hash of every stem occurrence, in text order, as
//                      inversion pass 2 calls it
//   BM_GenHashFunc     building the function over the distinct stems
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lib/perf_hash.h"
#include "src/collection/word_rule.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr size_t kMaxBytes = 16u << 20;

using qv_bench::stdlib_dir;

// Every stem occurrence packed as str255s, and the distinct stems in
// lexical order.
struct Stems {
  std::vector<unsigned char> occurrences;
  size_t count = 0, letters = 0;
  std::vector<std::string> distinct;
  std::vector<const unsigned char*> keys;
};

const Stems& stems() {
  static Stems s = [] {
    Stems s;
    std::string dir = stdlib_dir();
    if (dir.empty()) return s;
    std::set<std::string> seen;
    size_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec || bytes >= kMaxBytes) break;
      if (it->path().extension() != ".py") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes += doc.size();
      for_each_stem_word(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), 3,
                         [&](unsigned char* w) {
                           s.occurrences.insert(s.occurrences.end(), w, w + w[0] + 1);
                           s.count++;
                           s.letters += w[0];
                           seen.emplace(reinterpret_cast<const char*>(w), w[0] + 1);
                         });
    }
    // std::string order of the whole str255 would put the length byte
    // first; order by the bytes instead, as the dictionary does.
    std::vector<std::string> sorted(seen.begin(), seen.end());
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return a.compare(1, std::string::npos, b, 1, std::string::npos) < 0;
    });
    s.distinct = std::move(sorted);
    for (const auto& d : s.distinct) s.keys.push_back(reinterpret_cast<const unsigned char*>(d.data()));
    return s;
  }();
  return s;
}

perf_hash_data* quiet_gen(const Stems& s) {
  return gen_hash_func(static_cast<int32_t>(s.keys.size()), s.keys.data(), 1);
}

void BM_PerfHash(benchmark::State& state) {
  const Stems& s = stems();
  if (s.keys.empty()) return state.SkipWithError("no Python standard library sources");
  PerfHashPtr phd(quiet_gen(s));
  if (!phd) return state.SkipWithError("no hash function");
  for (auto _ : state) {
    uint32_t sink = 0;
    for (size_t at = 0; at < s.occurrences.size(); at += s.occurrences[at] + 1)
      sink += static_cast<uint32_t>(perf_hash(phd.get(), &s.occurrences[at]));
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(s.letters * state.iterations()));
  state.counters["stems/s"] = benchmark::Counter(
      static_cast<double>(s.count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["keys"] = static_cast<double>(s.keys.size());
  state.counters["MAX_L"] = phd->MAX_L;
}
BENCHMARK(BM_PerfHash)->Unit(benchmark::kMillisecond);

void BM_GenHashFunc(benchmark::State& state) {
  const Stems& s = stems();
  if (s.keys.empty()) return state.SkipWithError("no Python standard library sources");
  for (auto _ : state) {
    PerfHashPtr phd(quiet_gen(s));
    benchmark::DoNotOptimize(phd.get());
  }
  state.counters["keys/s"] = benchmark::Counter(
      static_cast<double>(s.keys.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenHashFunc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
