// A whole build and the queries of a built collection: makeindex of the
// two English corpora (4 MB of real text, ../shared/corpora beside the
// repository), then ranked top-10 and boolean AND queries of words drawn
// from that text at fixed strides, so that every run asks the same, and
// boolean prefix queries made of them.
#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/word_rule.h"
#include "src/query/query_terms.h"
#include "src/query/search.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpora = qv_bench::corpora_dir();

// The benchmark's source, written once; "" without the corpora.
const std::string& source_path() {
  static std::string path;
  if (!path.empty()) return path;
  std::string text;
  for (const char* name : {"fortunes.src", "jargon.src"}) {
    std::ifstream in(kCorpora / name, std::ios::binary);
    if (!in) return path;
    if (!text.empty()) text += '\x02';
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  path = (fs::temp_directory_path() / "qv_bench_collection.src").string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const std::string kDir = (fs::temp_directory_path() / "qv_bench_collection").string();

void build(const std::string& dir) {
  qv::setVerbosity(0);
  qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
  qv::setWordRule(qv::WordRule::latin1);
  qv::makeindex(source_path().c_str(), dir.c_str(), "c", 1);
}

// Words of the source of 4 letters or more, every 997th one.
std::vector<std::string> query_words() {
  std::ifstream in(source_path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::string word;
  size_t seen = 0;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
      continue;
    }
    if (word.size() >= 4 && ++seen % 997 == 0) words.push_back(word);
    word.clear();
  }
  return words;
}

// The collection the query benchmarks read, built once.
qv::CollectionIndex& index() {
  static qv::CollectionIndex* opened = [] {
    build(kDir);
    return new qv::CollectionIndex(kDir, "c");
  }();
  return *opened;
}

void BM_WholeBuild(benchmark::State& state) {
  if (source_path().empty()) return state.SkipWithError("no corpora");
  const std::string dir = kDir + "-build";
  for (auto _ : state) build(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(source_path())));
}
BENCHMARK(BM_WholeBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Two- and three-word ranked queries, top 10.
void BM_RankedSearch(benchmark::State& state) {
  if (source_path().empty()) return state.SkipWithError("no corpora");
  qv::CollectionIndex& ix = index();
  const std::vector<std::string> words = query_words();
  std::vector<std::string> queries;
  for (size_t i = 0; i + 2 < words.size() && queries.size() < 500; i += 3)
    queries.push_back(words[i] + " " + words[i + 1] + (i % 2 ? " " + words[i + 2] : ""));
  size_t found = 0;
  for (auto _ : state)
    for (const std::string& q : queries) found += qv::ranked_search(ix, q, 10).size();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_RankedSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Two-word AND queries returning every match.
void BM_BooleanAnd(benchmark::State& state) {
  if (source_path().empty()) return state.SkipWithError("no corpora");
  qv::CollectionIndex& ix = index();
  const std::vector<std::string> words = query_words();
  std::vector<std::string> queries;
  for (size_t i = 0; i + 1 < words.size() && queries.size() < 500; i += 2)
    queries.push_back(words[i] + " AND " + words[i + 1]);
  size_t found = 0;
  for (auto _ : state)
    for (const std::string& q : queries) found += qv::boolean_search(ix, q).size();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_BooleanAnd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Prefixes of 2 to 4 letters of the query words ("comp*"), alone (the
// union of their keys' lists) and ANDed with a word (only the word's
// documents asked of each list); those standing for more than the limit of
// keys are left out.
std::vector<std::string> prefix_queries(bool with_word) {
  qv::CollectionIndex& ix = index();
  const std::vector<std::string> words = query_words();
  std::vector<std::string> queries;
  for (size_t i = 0; i + 1 < words.size() && queries.size() < 500; i += 2) {
    std::string q = words[i].substr(0, 2 + i % 3) + "*";
    if (with_word) q += " AND " + words[i + 1];
    try {
      qv::boolean_search(ix, q);
      queries.push_back(q);
    } catch (const qv::QueryError&) {
    }
  }
  return queries;
}

void BM_BooleanPrefix(benchmark::State& state) {
  if (source_path().empty()) return state.SkipWithError("no corpora");
  qv::CollectionIndex& ix = index();
  const std::vector<std::string> queries = prefix_queries(state.range(0) != 0);
  size_t found = 0;
  for (auto _ : state)
    for (const std::string& q : queries) found += qv::boolean_search(ix, q).size();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
}
BENCHMARK(BM_BooleanPrefix)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
