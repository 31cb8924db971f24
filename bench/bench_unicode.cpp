// The Unicode library over real text: the shared corpora beside the
// repository (../shared/corpora/*.src English, utf8/manfr.src French,
// utf8/mande.src German), each file read whole.
//
//   BM_Segment/english|french|german   every UAX #29 segment of the text
//                                      (bytes/s over the text, segments/s)
//   BM_SegmentDocuments/...            the same, a segmenter for each
//                                      document (split at 0x02), as the
//                                      passes use it
//   BM_FoldKeys/french|german          the folding key of every non-ASCII
//                                      word of the text, as it stands
//   BM_FoldKeysDecomposed/...          the same words in NFD, so that every
//                                      key takes the general path
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/unicode.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace qv::unicode;

namespace {

const fs::path kCorpora = qv_bench::corpora_dir();

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The English corpora (every .src file of the corpora folder), one French
// and one German file.
const std::string& text(int which) {
  static const std::string texts[3] = {
      [] {
        std::string all;
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(kCorpora, ec))
          if (e.path().extension() == ".src") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) all += read_whole(f);
        return all;
      }(),
      read_whole(kCorpora / "utf8" / "manfr.src"),
      read_whole(kCorpora / "utf8" / "mande.src"),
  };
  return texts[which];
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The non-ASCII word segments of a text of 255 bytes at most, in order,
// packed as length byte + bytes.
std::vector<unsigned char> non_ascii_words(const std::string& t, bool decomposed, size_t* count) {
  std::vector<unsigned char> out;
  *count = 0;
  WordSegmenter segs(bytes(t), bytes(t) + t.size());
  WordSegment s;
  while (segs.next(&s)) {
    if (!s.is_word || s.ascii || s.end - s.begin > 255) continue;
    std::string word(reinterpret_cast<const char*>(s.begin), s.end - s.begin);
    if (decomposed) word = utf8_of(nfd(utf32_of(word)));
    if (word.size() > 255) continue;
    out.push_back(static_cast<unsigned char>(word.size()));
    out.insert(out.end(), word.begin(), word.end());
    ++*count;
  }
  return out;
}

// The segments of [begin, end); the words among them are added to *words.
size_t count_segments(const unsigned char* begin, const unsigned char* end, size_t* words) {
  WordSegmenter segs(begin, end);
  WordSegment s;
  size_t n = 0;
  while (segs.next(&s)) {
    n++;
    *words += s.is_word;
  }
  return n;
}

void BM_Segment(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  if (t.empty()) return state.SkipWithError("no corpus beside the repository");
  size_t segments = 0;
  for (auto _ : state) {
    size_t words = 0;
    segments = count_segments(bytes(t), bytes(t) + t.size(), &words);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(t.size() * state.iterations()));
  state.counters["segments/s"] = benchmark::Counter(static_cast<double>(segments * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Segment)->ArgName("english")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Segment)->ArgName("french")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Segment)->ArgName("german")->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SegmentDocuments(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  if (t.empty()) return state.SkipWithError("no corpus beside the repository");
  std::vector<std::pair<size_t, size_t>> docs;  // [start, end) of each document
  for (size_t start = 0, i = 0; i <= t.size(); i++)
    if (i == t.size() || t[i] == '\x02') {
      if (i > start) docs.emplace_back(start, i);
      start = i + 1;
    }
  size_t segments = 0;
  for (auto _ : state) {
    size_t n = 0, words = 0;
    for (const auto& [start, end] : docs) n += count_segments(bytes(t) + start, bytes(t) + end, &words);
    benchmark::DoNotOptimize(words);
    segments = n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(t.size() * state.iterations()));
  state.counters["segments/s"] = benchmark::Counter(static_cast<double>(segments * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["documents"] = static_cast<double>(docs.size());
}
BENCHMARK(BM_SegmentDocuments)->ArgName("english")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentDocuments)->ArgName("french")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentDocuments)->ArgName("german")->Arg(2)->Unit(benchmark::kMillisecond);

void fold_keys(benchmark::State& state, bool decomposed) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  if (t.empty()) return state.SkipWithError("no corpus beside the repository");
  size_t count = 0;
  const std::vector<unsigned char> words = non_ascii_words(t, decomposed, &count);
  KeyFolder folder;
  unsigned char key[KeyFolder::kMaxKey];
  for (auto _ : state) {
    unsigned sink = 0;
    for (size_t at = 0; at < words.size(); at += words[at] + 1u)
      sink += folder.fold(&words[at + 1], words[at], key) + key[0];
    benchmark::DoNotOptimize(sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>((words.size() - count) * state.iterations()));
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(count * state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_FoldKeys(benchmark::State& state) { fold_keys(state, false); }
void BM_FoldKeysDecomposed(benchmark::State& state) { fold_keys(state, true); }
BENCHMARK(BM_FoldKeys)->ArgName("french")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldKeys)->ArgName("german")->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldKeysDecomposed)->ArgName("french")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldKeysDecomposed)->ArgName("german")->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
