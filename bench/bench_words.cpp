// Splitting and stemming rates over real text: the Python standard library's
// sources (up to 32 MB of them), each file one document.
//
//   BM_SplitDocument   words and non-words of the text passes
//   BM_StemWords/m     words of the inversion passes with stemming method m
//                      (1: case folding only, 3: folding and suffix stripping)
//   BM_RuleTokens/r/t  the text passes' tokens in place, and
//   BM_RuleWords/r/t   the inversion passes' words keyed, under rule r
//                      (0 Latin-1, 1 UTF-8 words) over text t (0 the
//                      standard library, 1 the UTF-8 corpora: French and
//                      German manual pages)
//   BM_Stem            the suffix stripper alone on already folded words
//   BM_WordHash        the hash of every word and non-word
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/stem.h"
#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

// Compared before a file or document is added, so the last one added can take the total past this
// limit.
constexpr size_t kMaxBytes = 32u << 20;

using qv_bench::stdlib_dir;

// bytes is the sum of the sizes in docs, kept up to date as they are added; it is both the test
// against kMaxBytes and the base of the byte rates.
struct Text {
  std::vector<std::string> docs;
  size_t bytes = 0;
};

// Read once, on the first call, and shared by the benchmarks after that. docs is empty when no
// library directory is found, which callers test before they start timing.
const Text& text() {
  static Text t = [] {
    Text t;
    std::error_code ec;
    std::string dir = stdlib_dir();
    if (dir.empty()) return t;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec || t.bytes >= kMaxBytes) break;
      if (it->path().extension() != ".py") continue;
      std::ifstream in(it->path(), std::ios::binary);
      t.docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      t.bytes += t.docs.back().size();
    }
    return t;
  }();
  return t;
}

// The shared UTF-8 corpora's documents, up to kMaxBytes.
const Text& utf8_text() {
  // Once the limit is reached the rest of the current file is dropped, and later files add
  // nothing.
  static Text t = [] {
    Text t;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(qv_bench::corpora_dir("utf8"), ec)) {
      if (e.path().extension() != ".src") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string all(std::istreambuf_iterator<char>(in), {});
      // i runs one past the last byte so that the end of the file closes the last document: "ab",
      // 0x02, "c" gives "ab" and "c". Two separators in a row give an empty document.
      for (size_t start = 0, i = 0; i <= all.size() && t.bytes < kMaxBytes; i++)
        if (i == all.size() || all[i] == '\x02') {
          t.docs.push_back(all.substr(start, i - start));
          t.bytes += t.docs.back().size();
          start = i + 1;
        }
    }
    return t;
  }();
  return t;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Indexed by the first argument of the rule benchmarks, so the order here must match the numbers
// they are registered with.
const WordRule kRules[] = {WordRule::latin1, WordRule::utf8_words};

// Takes the figures of a single pass and multiplies them by the iterations; kIsRate then divides
// by the elapsed time. 1000 items a pass over 50 iterations in 2 seconds show as 25000 a second.
void report(benchmark::State& state, size_t bytes_per_pass, size_t items_per_pass, const char* item) {
  auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes_per_pass * state.iterations()));
  state.counters[item] = benchmark::Counter(static_cast<double>(items_per_pass) * iterations,
                                            benchmark::Counter::kIsRate);
}

void BM_SplitDocument(benchmark::State& state) {
  const Text& t = text();
  if (t.docs.empty()) return state.SkipWithError("no Python standard library sources");
  size_t tokens = 0;
  for (auto _ : state) {
    // Reset on every pass, so that after the loop it holds the count of one pass, as report()
    // expects.
    tokens = 0;
    uint32_t sink = 0;
    for (const std::string& d : t.docs)
      split_document(bytes(d), d.size(), [&](int c, const unsigned char* w) {
        // w[0] is the token's length byte. Summing something from each token into sink, which
        // DoNotOptimize then uses, keeps the compiler from dropping the work.
        sink += w[0] + c;
        tokens++;
      });
    benchmark::DoNotOptimize(sink);
  }
  report(state, t.bytes, tokens, "tokens/s");
}
BENCHMARK(BM_SplitDocument)->Unit(benchmark::kMillisecond);

void BM_StemWords(benchmark::State& state) {
  const Text& t = text();
  if (t.docs.empty()) return state.SkipWithError("no Python standard library sources");
  // The method is the benchmark's argument, so the same loop gives the cost of folding alone (1)
  // and of folding with suffix stripping (3).
  int method = static_cast<int>(state.range(0));
  size_t words = 0;
  for (auto _ : state) {
    words = 0;
    uint32_t sink = 0;
    for (const std::string& d : t.docs)
      for_each_stem_word(bytes(d), d.size(), method, [&](unsigned char* w) {
        sink += w[0];
        words++;
      });
    benchmark::DoNotOptimize(sink);
  }
  report(state, t.bytes, words, "words/s");
}
BENCHMARK(BM_StemWords)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_Stem(benchmark::State& state) {
  const Text& t = text();
  if (t.docs.empty()) return state.SkipWithError("no Python standard library sources");
  // The folded words, packed one after the other, each copied into a
  // stemmer-sized buffer before stemming.
  std::vector<unsigned char> words;
  size_t count = 0, letters = 0;
  for (const std::string& d : t.docs)
    for_each_stem_word(bytes(d), d.size(), STEM_CASE_FOLD, [&](unsigned char* w) {
      // Copies the length byte and the letters after it, w[0] + 1 bytes: "cat" is stored as 3, c,
      // a, t. This happens before the timed loop, so splitting and folding are not counted.
      words.insert(words.end(), w, w + w[0] + 1);
      count++;
      letters += w[0];
    });
  unsigned char work[STEM_BUFFER_SIZE];
  for (auto _ : state) {
    uint32_t sink = 0;
    // Steps from one length byte to the next: after "cat" at 0 the next word starts at 4.
    for (size_t at = 0; at < words.size(); at += words[at] + 1) {
      // stem() changes the word where it stands, so it gets a copy; otherwise later passes would
      // stem words already stemmed. The copy is part of the measured time.
      std::memcpy(work, &words[at], words[at] + 1);
      stem(work);
      sink += work[0];
    }
    benchmark::DoNotOptimize(sink);
  }
  // letters leaves out the length bytes, so the byte rate is over the letters alone.
  report(state, letters, count, "words/s");
}
BENCHMARK(BM_Stem)->Unit(benchmark::kMillisecond);

// Tokens are packed beforehand as in BM_Stem, words and non-words together in text order, so the
// loop times the hash and the walk over the buffer but no splitting.
void BM_WordHash(benchmark::State& state) {
  const Text& t = text();
  if (t.docs.empty()) return state.SkipWithError("no Python standard library sources");
  std::vector<unsigned char> tokens;
  size_t count = 0, letters = 0;
  for (const std::string& d : t.docs)
    split_document(bytes(d), d.size(), [&](int, const unsigned char* w) {
      tokens.insert(tokens.end(), w, w + w[0] + 1);
      count++;
      letters += w[0];
    });
  for (auto _ : state) {
    uint32_t sink = 0;
    for (size_t at = 0; at < tokens.size(); at += tokens[at] + 1) sink += word_hash(&tokens[at]);
    benchmark::DoNotOptimize(sink);
  }
  report(state, letters, count, "hashes/s");
}
BENCHMARK(BM_WordHash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The BENCHMARK lines register during static initialisation, before main runs, so benchmarks
// defined below BENCHMARK_MAIN are run like the others.
void BM_RuleTokens(benchmark::State& state) {
  const Text& t = state.range(1) ? utf8_text() : text();
  if (t.docs.empty()) return state.SkipWithError("no text");
  // The rule is a setting that outlives this function, so it is set only after the early return
  // above, which therefore leaves it as it was.
  setWordRule(kRules[state.range(0)]);
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    uint32_t sink = 0;
    for (const std::string& d : t.docs)
      for_each_token_in_place(bytes(d), d.size(), [&](int c, const unsigned char* w, unsigned n,
                                                      const unsigned char*) {
        // Tokens come in place here: w points at the first byte in the document and n is the
        // length, so *w is a character and not a length byte as in BM_SplitDocument.
        sink += *w + n + c;
        tokens++;
      });
    benchmark::DoNotOptimize(sink);
  }
  // Puts the rule back to Latin-1, so that benchmarks run after this one, which do not set it
  // themselves, are not measured under UTF-8 words.
  setWordRule(WordRule::latin1);
  report(state, t.bytes, tokens, "tokens/s");
}
// Four runs, every rule with every text: 0/0, 0/1, 1/0 and 1/1, the rule first.
BENCHMARK(BM_RuleTokens)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_RuleWords(benchmark::State& state) {
  const Text& t = state.range(1) ? utf8_text() : text();
  if (t.docs.empty()) return state.SkipWithError("no text");
  setWordRule(kRules[state.range(0)]);
  size_t words = 0;
  for (auto _ : state) {
    words = 0;
    uint32_t sink = 0;
    for (const std::string& d : t.docs)
      for_each_stem_word(bytes(d), d.size(), STEM_CASE_FOLD, [&](unsigned char* w) {
        sink += w[0];
        words++;
      });
    benchmark::DoNotOptimize(sink);
  }
  setWordRule(WordRule::latin1);
  report(state, t.bytes, words, "words/s");
}
BENCHMARK(BM_RuleWords)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
