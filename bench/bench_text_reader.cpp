// Opening a collection and reading its documents back.
//
// The collection is QV_BENCH_COLLECTION (DIR/NAME of a built collection)
// when that is set, else one built once from the Python standard library's
// .py files, one document a file (long documents of real text).
//
//   BM_OpenText         TextReader: the text, its dictionary and offsets
//   BM_OpenIndex        CollectionIndex: stem dictionary, inverted file
//   BM_OpenAndFirstDoc  TextReader, then the middle document
//   BM_ReadAll          every document in order, one reader (bytes are
//                       the documents' bytes)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/word_rule.h"
#include "src/query/collection_index.h"
#include "src/text/text_reader.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

// ok stays false until dir and name are set, and the benchmarks test it before they open anything.
struct Where {
  std::string dir, name;
  bool ok = false;
};

// The static is filled on the first call, and the benchmarks make that call before their timed
// loops, so building the collection is not measured.
const Where& collection() {
  static const Where where = [] {
    Where w;
    if (const char* given = std::getenv("QV_BENCH_COLLECTION")) {
      // Split at the last separator: /data/x/news gives dir /data/x and name news.
      fs::path p(given);
      w.dir = p.parent_path().string();
      w.name = p.filename().string();
      w.ok = true;
      return w;
    }
    const std::string stdlib = qv_bench::stdlib_dir();
    // Without an interpreter ok is still false, so the benchmarks report an error and skip.
    if (stdlib.empty()) return w;
    const fs::path dir = fs::temp_directory_path() / "qv_bench_text_reader";
    const std::string src = (fs::temp_directory_path() / "qv_bench_text_reader.src").string();
    std::ofstream out(src, std::ios::binary);
    bool first = true;
    std::error_code ec;
    // With ec passed in, a directory that cannot be read ends the walk without an exception, and
    // the files written so far are still indexed.
    for (auto it = fs::recursive_directory_iterator(stdlib, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".py" || !it->is_regular_file()) continue;
      if (it->path().string().find("site-packages") != std::string::npos) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::vector<char> doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // 0x02 separates documents in the source file, so one inside a file would cut it in two. A
      // space keeps the length unchanged.
      for (char& c : doc)
        if (c == '\x02') c = ' ';
      // Written before every document but the first, so three files give A 02 B 02 C with no empty
      // document at the end.
      if (!first) out.put('\x02');
      first = false;
      out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
    }
    // Closing flushes the stream; makeindex opens the file by its path and must find all of it
    // there.
    out.close();
    qv::setVerbosity(0);
    qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
    qv::setWordRule(qv::WordRule::latin1);
    qv::makeindex(src.c_str(), dir.string().c_str(), "c", 1);
    w.dir = dir.string();
    // Must be the same name as the one passed to makeindex above.
    w.name = std::string(1, 'c');
    w.ok = true;
    return w;
  }();
  return where;
}

void BM_OpenText(benchmark::State& state) {
  const Where& c = collection();
  if (!c.ok) return state.SkipWithError("no collection");
  for (auto _ : state) {
    // Built and destroyed inside the loop, so the time covers closing as well as opening.
    qv::TextReader reader(c.dir, c.name);
    benchmark::DoNotOptimize(reader.documents());
  }
}
BENCHMARK(BM_OpenText)->Unit(benchmark::kMillisecond);

void BM_OpenIndex(benchmark::State& state) {
  const Where& c = collection();
  if (!c.ok) return state.SkipWithError("no collection");
  for (auto _ : state) {
    qv::CollectionIndex index(c.dir, c.name);
    benchmark::DoNotOptimize(index.num_of_docs());
  }
}
BENCHMARK(BM_OpenIndex)->Unit(benchmark::kMillisecond);

void BM_OpenAndFirstDoc(benchmark::State& state) {
  const Where& c = collection();
  if (!c.ok) return state.SkipWithError("no collection");
  std::string out;
  for (auto _ : state) {
    qv::TextReader reader(c.dir, c.name);
    // Document numbers start at 1: of 9 documents this reads number 5, of 10 number 6.
    reader.document(reader.documents() / 2 + 1, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OpenAndFirstDoc)->Unit(benchmark::kMillisecond);

void BM_ReadAll(benchmark::State& state) {
  const Where& c = collection();
  if (!c.ok) return state.SkipWithError("no collection");
  // Opened once outside the loop, so only the reads are timed.
  qv::TextReader reader(c.dir, c.name);
  std::string out;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (uint32_t n = 1; n <= reader.documents(); n++) {
      reader.document(n, &out);
      // Summed over all iterations, so it goes to SetBytesProcessed as it is, while the document
      // count below has to be multiplied by the iterations.
      bytes += out.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(reader.documents()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
