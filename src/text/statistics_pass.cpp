// The pass "text.pass1": counts every distinct word and non-word of the
// collection and writes them, with their first-appearance numbers, to
// ".text.stats" (layout in src/text/statistics_format.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/collection/files.h"
#include "src/text/statistics_pass.h"
#include "src/collection/word_table.h"
#include "src/collection/word_rule.h"

namespace qv {

namespace {

// A token of at most 15 bytes is a whole key of an InlineWordTable, so the
// table slots hold the strings themselves and no pool is needed.
struct hash_rec {
  uint32_t wcnt;
  uint32_t occurance_num;
};

using dict_data = InlineWordTable<hash_rec>;
using dict_slot = dict_data::Slot;

// The pass's process-wide state, from init to done of one driver run.
struct TextPass1 {
  dict_data tables[2];  // indexed by token class
  compression_stats_header counters{};
  uint32_t occurance_num = 0;  // next first-appearance number
  // Occurrences counted by the back of the pass (text_1_batch), by
  // first-appearance number, beyond those in the slots.
  XBuffer<uint32_t> extra_counts;
};
TextPass1 pass;


// Counts one token, given by its key, in its table; false after a message
// when memory runs out.
inline bool count_token(dict_data& table, const WordKey& key) {
  dict_slot& slot = table.find_short(key);
  if (slot.occupied()) [[likely]] {
    slot.value.wcnt++;
    return true;
  }
  table.fill(slot, key, {1, pass.occurance_num++});
  if (table.half_full() && !table.grow()) {
    Message("Unable to allocate memory for table");
    return false;
  }
  return true;
}

// One table, sorted, in the layout of src/text/statistics_format.h.
bool write_table(FILE* f, dict_data& table) {
  if (!table.compact()) Message("Out of memory");  // the entries are whole all the same
  // The empty string's entry is numbered 0 beside the first token's.
  for (dict_slot& e : table)
    if ((e.k0 & 0xFF) != 0 && e.value.occurance_num < pass.extra_counts.size())
      e.value.wcnt += pass.extra_counts[e.value.occurance_num];
  std::sort(table.begin(), table.end(), [](const dict_slot& a, const dict_slot& b) {
    unsigned char x[16], y[16];
    word_key_head(a.k0, a.k1, x);
    word_key_head(b.k0, b.k1, y);
    return compare(x, y) < 0;
  });
  uint32_t num_frags = static_cast<uint32_t>(table.end() - table.begin());
  uint32_t mem_for_frags = 0;
  for (const dict_slot& e : table) mem_for_frags += static_cast<uint32_t>((e.k0 & 0xFF) + 1);
  bool ok = le::write_u32(f, num_frags) && le::write_u32(f, mem_for_frags);
  unsigned char entry[STATS_ENTRY_FIXED_BYTES + 15];
  for (const dict_slot& e : table) {
    le::put_u32(entry, e.value.wcnt);
    le::put_u32(entry + 4, e.value.occurance_num);
    unsigned char word[16];
    word_key_head(e.k0, e.k1, word);
    size_t n = str255_size(word);
    std::memcpy(entry + 8, word, n);
    ok = std::fwrite(entry, 1, 8 + n, f) == 8 + n && ok;
  }
  return ok;
}

}  // namespace

void release_text_1() {
  pass.tables[NON_WORD_CLASS].release();
  pass.tables[WORD_CLASS].release();
  pass.extra_counts.release();
}

int init_text_1(const char*) {
  release_text_1();
  pass.counters = {};
  pass.occurance_num = 0;
  static const unsigned char empty[16] = {0};
  for (int token_class : {WORD_CLASS, NON_WORD_CLASS}) {
    dict_data& table = pass.tables[token_class];
    if (!table.create(INITIAL_TABLE_SIZE)) {
      Message("Unable to allocate memory for table");
      return -1;
    }
    // The empty string is numbered 0 without advancing the counter.
    const WordKey key = word_key_padded(empty);
    table.fill(table.find_short(key), key, {1, 0});
  }
  return 0;
}

int process_text_1(const unsigned char* s_in, size_t l_in) {
  pass.counters.num_docs++;
  pass.counters.num_bytes += static_cast<uint32_t>(l_in);
  // Tokens are counted in batches whose slots were asked for beforehand,
  // so that the cache misses of a batch overlap; the counts are made in
  // document order all the same.
  const bool ok = for_each_token_key<32>(
      s_in, l_in,
      [](const KeyedToken& t) { pass.tables[t.token_class].prefetch(t.key); },
      [](const KeyedToken& t) { return count_token(pass.tables[t.token_class], t.key); });
  return ok ? 0 : -1;
}

namespace {

// A front of the pass: counts the tokens of a batch in tables of its own,
// numbered from 0 per batch in order of first appearance. Only that order
// matters to the back, and the counts are sums: the documents' shares are
// empty, and after the batch come the number of its distinct tokens n
// (32-bit, host order), each token in order of first appearance (its
// class, a byte, then its str255), and the n counts (32-bit, host order).
class StatisticsFront : public BatchFront {
 public:
  bool start() {
    return tables_[0].create(INITIAL_TABLE_SIZE) && tables_[1].create(INITIAL_TABLE_SIZE);
  }

  void begin_batch() override {
    for (LocalTable& t : tables_) t.clear();
    counts_.clear();
    tokens_.clear();
  }
  bool declines_whole_batch() const override { return true; }

  bool run(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>&) override {
    return for_each_token_key<32>(
        s_in, l_in, [this](const KeyedToken& t) { tables_[t.token_class].prefetch(t.key); },
        [this](const KeyedToken& t) { return count(t); });
  }

  void end_batch(std::vector<unsigned char>& out) override {
    const uint32_t n = static_cast<uint32_t>(counts_.size());
    const size_t at = out.size();
    out.resize(at + 4 + tokens_.size() + 4 * size_t{n});
    std::memcpy(out.data() + at, &n, 4);
    if (!tokens_.empty()) std::memcpy(out.data() + at + 4, tokens_.data(), tokens_.size());
    if (n) std::memcpy(out.data() + at + 4 + tokens_.size(), counts_.data(), 4 * size_t{n});
  }

 private:
  using LocalTable = InlineWordTable<uint32_t>;

  bool count(const KeyedToken& t) {
    LocalTable& table = tables_[t.token_class];
    auto& slot = table.find_short(t.key);
    if (slot.occupied()) [[likely]] {
      counts_[slot.value]++;
      return true;
    }
    const uint32_t number = static_cast<uint32_t>(counts_.size());
    tokens_.push_back(static_cast<unsigned char>(t.token_class));
    tokens_.push_back(static_cast<unsigned char>(t.len));
    tokens_.insert(tokens_.end(), t.text, t.text + t.len);
    counts_.push_back(1);
    table.fill(slot, t.key, number);
    return !table.half_full() || table.grow();
  }

  LocalTable tables_[2];               // token to number, per class
  std::vector<uint32_t> counts_;       // by number
  std::vector<unsigned char> tokens_;  // by number: class, str255
};

std::unique_ptr<BatchFront> make_text_1_front() {
  auto front = std::make_unique<StatisticsFront>();
  if (!front->start()) return nullptr;
  return front;
}

int back_text_1(const unsigned char*, size_t l_in, const unsigned char*, size_t) {
  pass.counters.num_docs++;
  pass.counters.num_bytes += static_cast<uint32_t>(l_in);
  return 0;
}

// The first-appearance number of a token that a batch met, given as the
// front left it, numbering it when new; false after a message when memory
// runs out.
inline bool number_token(int token_class, const WordKey& key, uint32_t count) {
  dict_data& table = pass.tables[token_class];
  dict_slot& slot = table.find_short(key);
  if (slot.occupied()) {
    // The empty string's entry is numbered 0 beside the first token's, and
    // keeps its count in its slot.
    if ((key.k0 & 0xFF) == 0) slot.value.wcnt += count;
    else pass.extra_counts[slot.value.occurance_num] += count;
    return true;
  }
  const uint32_t number = pass.occurance_num++;
  table.fill(slot, key, {0, number});
  pass.extra_counts[number] += count;
  if (table.half_full() && !table.grow()) {
    Message("Unable to allocate memory for table");
    return false;
  }
  return true;
}

int back_batch_text_1(const unsigned char* work, size_t work_len) {
  if (work_len == 0) return 0;
  uint32_t n;
  std::memcpy(&n, work, 4);
  const unsigned char* token = work + 4;
  const unsigned char* counts = work + work_len - 4 * size_t{n};
  // Every number this batch may give has room for its sum; the numbers
  // that the process operation gave are below them.
  XBuffer<uint32_t>& extra = pass.extra_counts;
  const size_t needed = size_t{pass.occurance_num} + n;
  if (needed > extra.size()) {
    const size_t old = extra.size();
    const size_t grown = std::max<size_t>({2 * old, needed, 4096});
    if (!extra.resize(grown)) {
      Message("Unable to allocate memory for table");
      return -1;
    }
    std::memset(extra.get() + old, 0, (grown - old) * sizeof(uint32_t));
  }
  // In order of first appearance, in groups whose slots are asked for
  // before any is looked up, so that their cache misses overlap.
  constexpr uint32_t GROUP = 32;
  WordKey keys[GROUP];
  int classes[GROUP];
  for (uint32_t first = 0; first < n; first += GROUP) {
    const uint32_t m = std::min(GROUP, n - first);
    for (uint32_t i = 0; i < m; i++) {
      classes[i] = token[0];
      const unsigned len = token[1];
      keys[i] = short_key_at(token + 2, len, token + 1 + len);
      pass.tables[classes[i]].prefetch(keys[i]);
      token += 2 + len;
    }
    for (uint32_t i = 0; i < m; i++) {
      uint32_t count;
      std::memcpy(&count, counts + 4 * size_t{first + i}, 4);
      if (!number_token(classes[i], keys[i], count)) return -1;
    }
  }
  return 0;
}

}  // namespace

const BatchOps text_1_batch = {.make_front = make_text_1_front, .back = back_text_1, .back_batch = back_batch_text_1};

int done_text_1(const char* FileName) {
  char path[NAME_BUFFER_SIZE];
  make_name(FileName, TEXT_STATS_SUFFIX, path);
  FilePtr f(create_named_file(path, "wb", MAGIC_TEXT_STATS, MAGIC_MESSAGE));
  if (!f) return -1;
  PrefixScope prefix("text.pass1");
  bool ok = le::write_u32(f.get(), pass.counters.num_docs) &&
            le::write_u32(f.get(), pass.counters.num_bytes);
  ok = write_table(f.get(), pass.tables[NON_WORD_CLASS]) && ok;
  ok = write_table(f.get(), pass.tables[WORD_CLASS]) && ok;
  ok = close_written(f) && ok;
  release_text_1();
  if (!ok) {
    return report_write_failure(path);
  }
  return 0;
}

}  // namespace qv
