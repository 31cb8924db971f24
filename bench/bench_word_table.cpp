// The per-token probe of the pass tables, the old way beside the new, over
// the words of real text (the corpora's documents when present, else the
// Python standard library's sources; up to 16 MB).
//
//   BM_PrimeTableCount     the prime-sized WordTable: word hash (31 h + c),
//                          double hashing, keys compared through pointers
//                          into a string pool, tokens copied by split_document
//   BM_InlineTableCount    InlineWordTable: tokens keyed in place, one
//                          32-byte slot per probe
//   BM_InlineTableBatched  the same, with the slots of 32 tokens prefetched
//                          before they are counted (as the passes do)
//   BM_PerfHashOrdinal     stem to ordinal through the perfect hash, as
//                          inversion pass 2 did (case-folded words)
//   BM_InlineOrdinal       stem to ordinal through an InlineWordTable, as it
//                          does now, batched
// All count every token, so their items per second compare directly.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lib/perf_hash.h"
#include "src/collection/string_pool.h"
#include "src/collection/word_table.h"
#include "src/collection/word_rule.h"

#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr size_t kMaxBytes = 16u << 20;

// The reference: the prime-sized table the passes used before, kept here
// for the comparison only. Slots hold an Entry whose key is kept elsewhere
// (Traits::word(entry), null for an empty slot); word hash of src/collection/words.h,
// first slot h mod size, double-hashing step h mod (size - 2) + 1, grown to
// prime(2 * size) once half full.
template <typename Entry, typename Traits>
class WordTable {
 public:
  // A table of `size` empty slots (a prime above 2); false when it cannot
  // be allocated (the table is then empty).
  bool create(size_t size) {
    used_ = 0;
    compacted_ = false;
    if (!slots_.allocate(size)) return false;
    std::fill_n(slots_.get(), size, Entry{});
    return true;
  }
  void release() {
    slots_.release();
    used_ = 0;
    compacted_ = false;
  }

  size_t size() const { return slots_.size(); }
  size_t used() const { return used_; }
  bool half_full() const { return used_ >= slots_.size() / 2; }

  // The slot that holds `word`, or the free slot where it belongs.
  size_t find(const unsigned char* word) const {
    const Entry* slots = slots_.get();
    return hash_find_slot(word, slots_.size(),
                          [slots](size_t slot) { return Traits::word(slots[slot]); });
  }
  bool occupied(size_t slot) const { return Traits::word(slots_[slot]) != nullptr; }
  Entry& operator[](size_t slot) { return slots_[slot]; }
  const Entry& operator[](size_t slot) const { return slots_[slot]; }

  // Puts `entry` into the free slot `slot` that find() gave.
  void fill(size_t slot, const Entry& entry) {
    slots_[slot] = entry;
    used_++;
  }

  // Moves every entry into prime(2 * size) slots; false, with the table as
  // it was, when the new slots cannot be allocated.
  bool grow() {
    WordTable bigger;
    if (!bigger.create(prime(2 * slots_.size()))) return false;
    for (size_t i = 0; i < slots_.size(); i++)
      if (occupied(i)) bigger.fill(bigger.find(Traits::word(slots_[i])), slots_[i]);
    *this = std::move(bigger);
    return true;
  }

  // Moves the entries to the front in slot order and shrinks the storage to
  // them. False when the shrink fails: the entries are at the front all the
  // same, and [begin(), end()) holds them either way.
  bool compact() {
    size_t n = 0;
    for (size_t i = 0; i < slots_.size(); i++)
      if (occupied(i)) slots_[n++] = slots_[i];
    entries_ = n;
    compacted_ = true;
    return slots_.size() == n || slots_.resize(n);
  }

  // The entries, after compact().
  Entry* begin() { return slots_.get(); }
  Entry* end() { return slots_.get() + (compacted_ ? entries_ : slots_.size()); }

 private:
  XBuffer<Entry> slots_;
  size_t used_ = 0;
  size_t entries_ = 0;
  bool compacted_ = false;
};

struct Text {
  std::vector<std::string> docs;
  size_t bytes = 0;
  size_t tokens = 0;
  size_t words = 0;
};

const Text& text() {
  static Text t = [] {
    Text t;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(qv_bench::corpora_dir(), ec)) {
      if (e.path().extension() != ".src") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t from = 0;
      while (from < all.size() && t.bytes < kMaxBytes) {
        size_t to = all.find('\x02', from);
        if (to == std::string::npos) to = all.size();
        t.docs.push_back(all.substr(from, to - from));
        t.bytes += to - from;
        from = to + 1;
      }
    }
    // Repeated until the size is reached, as the build benchmarks repeat it.
    const size_t n = t.docs.size();
    while (n != 0 && t.bytes < kMaxBytes) {
      for (size_t i = 0; i < n && t.bytes < kMaxBytes; i++) {
        t.docs.push_back(t.docs[i]);
        t.bytes += t.docs[i].size();
      }
    }
    if (t.docs.empty()) {
      std::string dir = qv_bench::stdlib_dir();
      for (auto it = fs::recursive_directory_iterator(dir, ec);
           !dir.empty() && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || t.bytes >= kMaxBytes) break;
        if (it->path().extension() != ".py") continue;
        std::ifstream in(it->path(), std::ios::binary);
        t.docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        t.bytes += t.docs.back().size();
      }
    }
    for (const std::string& d : t.docs) {
      auto p = reinterpret_cast<const unsigned char*>(d.data());
      split_document(p, d.size(), [&](int, const unsigned char*) { t.tokens++; });
      for_each_stem_word(p, d.size(), 1, [&](unsigned char*) { t.words++; });
    }
    return t;
  }();
  return t;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void report(benchmark::State& state, size_t items) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().bytes));
}

struct Counted {
  uint32_t count;
  const unsigned char* word;
};
struct CountedKey {
  static const unsigned char* word(const Counted& c) { return c.word; }
};

void BM_PrimeTableCount(benchmark::State& state) {
  const Text& t = text();
  StringPool pool;
  pool.start();
  WordTable<Counted, CountedKey> tables[2];
  for (auto& table : tables) table.create(INITIAL_TABLE_SIZE);
  for (auto _ : state) {
    for (const std::string& d : t.docs) {
      split_document(bytes(d), d.size(), [&](int c, const unsigned char* token) {
        auto& table = tables[c];
        size_t slot = table.find(token);
        if (table.occupied(slot)) {
          table[slot].count++;
          return;
        }
        table.fill(slot, {1, pool.add(token)});
        if (table.half_full()) table.grow();
      });
    }
  }
  report(state, t.tokens);
}
BENCHMARK(BM_PrimeTableCount)->Unit(benchmark::kMillisecond);

template <bool Batched>
void inline_count(benchmark::State& state) {
  const Text& t = text();
  InlineWordTable<uint32_t> tables[2];
  for (auto& table : tables) table.create(INITIAL_TABLE_SIZE);
  auto count = [&](int c, const WordKey& key) {
    auto& table = tables[c];
    auto& slot = table.find_short(key);
    if (slot.occupied()) {
      slot.value++;
      return;
    }
    table.fill(slot, key, 1);
    if (table.half_full()) table.grow();
  };
  for (auto _ : state) {
    for (const std::string& d : t.docs) {
      struct Pending {
        WordKey key;
        int c;
      } batch[32];
      int pending = 0;
      for_each_token_in_place(bytes(d), d.size(), [&](int c, const unsigned char* s, unsigned n,
                                                      const unsigned char* last) {
        WordKey key = short_key_at(s, n, last);
        if (!Batched) return count(c, key);
        tables[c].prefetch(key);
        batch[pending++] = {key, c};
        if (pending == 32) {
          for (int i = 0; i < pending; i++) count(batch[i].c, batch[i].key);
          pending = 0;
        }
      });
      for (int i = 0; i < pending; i++) count(batch[i].c, batch[i].key);
    }
  }
  report(state, t.tokens);
}
void BM_InlineTableCount(benchmark::State& state) { inline_count<false>(state); }
void BM_InlineTableBatched(benchmark::State& state) { inline_count<true>(state); }
BENCHMARK(BM_InlineTableCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineTableBatched)->Unit(benchmark::kMillisecond);

// The distinct case-folded words of the text, in `compare` order.
const std::vector<std::string>& stems() {
  static std::vector<std::string> s = [] {
    std::set<std::string> all;
    for (const std::string& d : text().docs)
      for_each_stem_word(bytes(d), d.size(), 1, [&](unsigned char* w) { all.insert(str255_make(str255_view(w))); });
    std::vector<std::string> v(all.begin(), all.end());
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      return compare(bytes(a), bytes(b)) < 0;
    });
    return v;
  }();
  return s;
}

void BM_PerfHashOrdinal(benchmark::State& state) {
  const auto& keys = stems();
  std::vector<const unsigned char*> ptrs;
  for (const std::string& k : keys) ptrs.push_back(bytes(k));
  PerfHashPtr phd(gen_hash_func(static_cast<int32_t>(ptrs.size()), ptrs.data(), 1));
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& d : text().docs)
      for_each_stem_word(bytes(d), d.size(), 1, [&](unsigned char* w) { sum += perf_hash(phd.get(), w); });
  }
  benchmark::DoNotOptimize(sum);
  report(state, text().words);
}
BENCHMARK(BM_PerfHashOrdinal)->Unit(benchmark::kMillisecond);

void BM_InlineOrdinal(benchmark::State& state) {
  const auto& keys = stems();
  InlineWordTable<uint32_t> table;
  table.create(keys.size() + keys.size() / 2 + 1);
  for (uint32_t k = 0; k < keys.size(); k++) {
    WordKey key = word_key(bytes(keys[k]));
    table.fill(table.find(key, bytes(keys[k]), [&](uint32_t i) { return bytes(keys[i]); }), key, k);
  }
  uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& d : text().docs)
      for_each_stem_key<32>(
          bytes(d), d.size(), 1, [&](const WordKey& key) { table.prefetch(key); },
          [&](const WordKey& key, const unsigned char* stem) {
            auto& slot = stem ? table.find(key, stem, [&](uint32_t i) { return bytes(keys[i]); })
                              : table.find_short(key);
            sum += slot.value;
          });
  }
  benchmark::DoNotOptimize(sum);
  report(state, text().words);
}
BENCHMARK(BM_InlineOrdinal)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
