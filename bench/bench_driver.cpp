// The driver's document loop against `cat SOURCE > /dev/null` on the same
// file: a pass that only counts bytes sees every document of a ~100 MB
// source of real text (the corpora when present, else the Python standard
// library's sources, repeated).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/messages.h"
#include "src/driver/pass_table.h"
#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSourceBytes = 100u << 20;

using qv_bench::stdlib_dir;

// Writes the benchmark source once and returns its path.
const std::string& source_path() {
  // Caches on two levels: the static path for this process, and the file itself for later runs. A
  // file on disk is taken when it is large enough, whatever text it was made from, so it must be
  // deleted to pick up other sources.
  static std::string path;
  if (!path.empty()) return path;
  path = (fs::temp_directory_path() / "qv_bench_driver.src").string();
  if (fs::exists(path) && fs::file_size(path) >= kSourceBytes) return path;
  std::vector<std::string> docs;
  for (const char* name : {"fortunes.src", "jargon.src"}) {
    std::ifstream in(qv_bench::corpora_dir() / name, std::ios::binary);
    if (in) docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (docs.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator(stdlib_dir())) {
      if (entry.path().extension() != ".py") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A Python file has no document terminator of its own, so one is added; the corpora are
      // written as they stand.
      docs.back() += '\x02';
    }
  }
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  // The size is tested between whole rounds, so the file ends with a complete document set and may
  // exceed the target: rounds of 30 MB give 120 MB.
  while (written < kSourceBytes) {
    for (const auto& d : docs) {
      out << d;
      written += d.size();
    }
  }
  return path;
}

unsigned long long counted = 0;
int count_init(const char*) { counted = 0; return 0; }
int count_process(const unsigned char*, size_t n) { counted += n; return 0; }
int count_done(const char*) { return 0; }

void BM_DriverCountingPass(benchmark::State& state) {
  const std::string& path = source_path();
  fs::path dir = fs::temp_directory_path();
  // Stays in scope for the whole loop, so that each run of the driver calls the counting functions
  // for the pass that -T1 asks for.
  qv::PassOverride pass(qv::PASS_TEXT_1, count_init, count_process, count_done);
  qv::setVerbosity(0);
  for (auto _ : state) {
    // The environment variable QV_B replaces the default value of -b, 3072, without a rebuild.
    std::vector<std::string> args = {"qv_passes", "-f", "bench", "-d", dir.string(), "-T1", path, "-b", std::getenv("QV_B") ? std::getenv("QV_B") : "3072"};
    qv::run_with_args(qv::qv_passes_main, args);
    benchmark::DoNotOptimize(counted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_DriverCountingPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Cat(benchmark::State& state) {
  const std::string& path = source_path();
  std::string command = "cat '" + path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
// The copying happens in a child process, whose CPU time is not charged to this thread, so only
// wall time can be compared.
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
