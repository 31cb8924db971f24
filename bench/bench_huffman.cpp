// Huffman decoding and encoding rates on the word vocabulary of real text:
// the corpora in shared/corpora when present, else the Python standard
// library's sources (up to 16 MB). Every word (alphanumeric run of at most
// 15 bytes, as the text passes cut them) is one symbol, coded with the
// canonical code of the words' frequencies. Items are symbols; bytes are
// the bytes of the words they stand for.
//
//   BM_DecodeBio          BIO_Mem_Huff_Decode, one call per symbol (walk over
//                         the lengths with the record's min_code table)
//   BM_DecodeBioTable     BIO_Mem_Huff_Decode_Table, one call per symbol
//   BM_DecodeInlineTable  the table decoder on one reader cursor (the inline
//                         form a pass would use)
//   BM_DecodeStdioInline  the table decoder on one file reader cursor
//   BM_EncodeInline       huff_encode on one writer cursor
//   BM_BuildCode          Generate_Huffman_Data over the vocabulary
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/bitio_m_mem.h"
#include "lib/bitio_m_stdio.h"
#include "lib/huffman.h"
#include "lib/huffman_mem.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

// Bounds only the walk over the Python sources; the corpora are read whole. The test comes before
// each file, so the text can pass the limit by the length of the last one.
constexpr size_t kMaxBytes = 16u << 20;

using qv_bench::stdlib_dir;

// Returns the text and stores in *source the directory it came from. An empty result means that
// neither place had any, which corpus() turns into ok = false.
std::string load_text(std::string* source) {
  std::string text;
  auto add = [&](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::error_code ec;
  const fs::path corpora = qv_bench::corpora_dir();
  // With the error code, a missing directory yields an empty range instead of an exception, and
  // the search goes on to the Python sources.
  for (auto& e : fs::directory_iterator(corpora, ec))
    if (e.path().extension() == ".src") add(e.path());
  if (!text.empty()) {
    *source = corpora.string();
    return text;
  }
  std::string dir = stdlib_dir();
  if (dir.empty()) return text;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec || text.size() >= kMaxBytes) break;
    if (it->path().extension() == ".py") add(it->path());
  }
  *source = dir;
  return text;
}

// A symbol is an index into freqs and into the code lengths of `data`. The codes, the values and
// the decoder table are all derived from that one record, so they must be rebuilt together if it
// changes.
struct Corpus {
  std::vector<uint32_t> freqs;
  std::vector<uint32_t> symbols;
  uint64_t word_bytes = 0;
  HuffDataPtr data;
  HuffCodesPtr codes;
  HuffValsPtr vals;
  huff_decoder dec;
  std::vector<uint8_t> coded;
  bool ok = false;
};

const Corpus& corpus() {
  // The first benchmark to ask builds the corpus, before its timed loop starts; the others get the
  // same object.
  static Corpus c = [] {
    Corpus c;
    std::string source;
    std::string text = load_text(&source);
    std::unordered_map<std::string, uint32_t> ids;
    for (size_t i = 0; i < text.size();) {
      if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
        i++;
        continue;
      }
      // A run longer than 15 bytes is cut into several symbols: 20 letters give one of 15 and one
      // of 5.
      size_t j = i;
      while (j < text.size() && j - i < 15 && std::isalnum(static_cast<unsigned char>(text[j]))) j++;
      // The size is read before the insertion, so new words are numbered 0, 1, 2 in order of
      // appearance, and freqs grows by one entry with each. The text "the cat the" gives symbols
      // 0, 1, 0 and frequencies 2, 1.
      auto [it, fresh] = ids.emplace(text.substr(i, j - i), static_cast<uint32_t>(ids.size()));
      if (fresh) c.freqs.push_back(0);
      c.freqs[it->second]++;
      c.symbols.push_back(it->second);
      c.word_bytes += j - i;
      i = j;
    }
    // Leaves ok false when there are no words, before a code is built over no symbols or the
    // average below divides by zero.
    if (c.symbols.empty()) return c;
    c.data.reset(Generate_Huffman_Data(static_cast<int>(c.freqs.size()), c.freqs.data(), nullptr, nullptr));
    c.codes.reset(Generate_Huffman_Codes(c.data.get(), nullptr));
    c.vals.reset(Generate_Huffman_Vals(c.data.get(), nullptr));
    Generate_Huffman_Decoder(c.data.get(), &c.dec, nullptr);
    uint64_t bits = 0;
    for (uint32_t s : c.symbols) bits += c.data->clens[s];
    // The buffer is exactly as long as the code lengths of all occurrences require, rounded up to
    // a byte: 17 bits take 3 bytes.
    c.coded.assign((bits + 7) / 8, 0);
    mem_bitio_state bs;
    BIO_Mem_Encode_Start(c.coded.data(), static_cast<int32_t>(c.coded.size()), &bs);
    {
      // The block destroys the cursor before Encode_Done closes the stream it was writing to.
      MemBitWriter w(&bs);
      for (uint32_t s : c.symbols) huff_encode(w, s, c.codes.get(), c.data->clens);
    }
    BIO_Mem_Encode_Done(&bs);
    std::fprintf(stderr, "%s: %zu words, %zu distinct, code lengths %d..%d, %.2f bits a word\n", source.c_str(),
                 c.symbols.size(), c.freqs.size(), c.data->mincodelen, c.data->maxcodelen,
                 static_cast<double>(bits) / static_cast<double>(c.symbols.size()));
    c.ok = true;
    return c;
  }();
  return c;
}

void report(benchmark::State& state, const Corpus& c) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.symbols.size()));
  // Counts the bytes of the words, not of the coded stream nor of the characters between words, so
  // the rate is comparable across the decoders and the encoder.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.word_bytes));
}

void BM_DecodeBio(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.ok) return state.SkipWithError("no text found");
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Decode_Start(const_cast<uint8_t*>(c.coded.data()), static_cast<int32_t>(c.coded.size()), &bs);
    // The sum only gives the decoded symbols a use, so that the loop is not optimized away. It may
    // wrap, which is well defined for unsigned values.
    uint32_t sum = 0;
    for (size_t k = 0; k < c.symbols.size(); k++) sum += BIO_Mem_Huff_Decode(c.data->min_code, c.vals.get(), &bs);
    benchmark::DoNotOptimize(sum);
  }
  report(state, c);
}
BENCHMARK(BM_DecodeBio)->Unit(benchmark::kMillisecond);

void BM_DecodeBioTable(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.ok) return state.SkipWithError("no text found");
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Decode_Start(const_cast<uint8_t*>(c.coded.data()), static_cast<int32_t>(c.coded.size()), &bs);
    uint32_t sum = 0;
    for (size_t k = 0; k < c.symbols.size(); k++) sum += BIO_Mem_Huff_Decode_Table(&c.dec, &bs);
    benchmark::DoNotOptimize(sum);
  }
  report(state, c);
}
BENCHMARK(BM_DecodeBioTable)->Unit(benchmark::kMillisecond);

void BM_DecodeInlineTable(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.ok) return state.SkipWithError("no text found");
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Decode_Start(const_cast<uint8_t*>(c.coded.data()), static_cast<int32_t>(c.coded.size()), &bs);
    // One cursor serves the whole list, while the one-call benchmarks above go through bs for each
    // symbol.
    MemBitReader r(&bs);
    uint32_t sum = 0;
    for (size_t k = 0; k < c.symbols.size(); k++) sum += huff_decode(r, c.dec);
    benchmark::DoNotOptimize(sum);
  }
  report(state, c);
}
BENCHMARK(BM_DecodeInlineTable)->Unit(benchmark::kMillisecond);

void BM_DecodeStdioInline(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.ok) return state.SkipWithError("no text found");
  FILE* f = std::tmpfile();
  // The coded bytes are written once, outside the timed loop.
  std::fwrite(c.coded.data(), 1, c.coded.size(), f);
  for (auto _ : state) {
    // C requires a repositioning between writing a stream and reading it, and each later turn has
    // to start at the first byte again.
    std::rewind(f);
    stdio_bitio_state bs;
    BIO_Stdio_Decode_Start(f, &bs);
    StdioBitReader r(&bs);
    uint32_t sum = 0;
    for (size_t k = 0; k < c.symbols.size(); k++) sum += huff_decode(r, c.dec);
    benchmark::DoNotOptimize(sum);
  }
  std::fclose(f);
  report(state, c);
}
BENCHMARK(BM_DecodeStdioInline)->Unit(benchmark::kMillisecond);

void BM_EncodeInline(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.ok) return state.SkipWithError("no text found");
  // The same symbols under the same code take the same number of bits, so the exact size of the
  // stored stream is enough.
  std::vector<uint8_t> out(c.coded.size());
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Encode_Start(out.data(), static_cast<int32_t>(out.size()), &bs);
    {
      MemBitWriter w(&bs);
      for (uint32_t s : c.symbols) huff_encode(w, s, c.codes.get(), c.data->clens);
    }
    BIO_Mem_Encode_Done(&bs);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, c);
}
BENCHMARK(BM_EncodeInline)->Unit(benchmark::kMillisecond);

void BM_BuildCode(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.ok) return state.SkipWithError("no text found");
  for (auto _ : state) {
    // The record lives on the stack here, and the function fills it instead of returning one. What
    // it allocates inside is released at the end of each turn; otherwise memory would grow with
    // the iterations. The release is part of the measured time.
    huff_data d;
    Generate_Huffman_Data(static_cast<int>(c.freqs.size()), c.freqs.data(), &d, nullptr);
    benchmark::DoNotOptimize(d.maxcodelen);
    Free_Huffman_Data(&d);
  }
  // Items here are distinct words, the symbols of the code, and not their occurrences in the text.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.freqs.size()));
}
BENCHMARK(BM_BuildCode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
