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
  // The back's meaning of the fronts' numbers: first-appearance numbers.
  std::vector<uint32_t> batch_numbers;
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
  pass.batch_numbers = {};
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

// A front of the pass: counts the tokens of each document in tables of its
// own, numbered from 0 per batch in order of first appearance.
//
// The share of a document: for each distinct token in order of first
// appearance in it, a 32-bit word (host order) holding the token's number
// times 2, plus 1 when the number is new in the batch; its count in the
// document (32-bit); and after a new number the token's class and its
// str255.
class StatisticsFront : public BatchFront {
 public:
  bool start() {
    return tables_[0].create(INITIAL_TABLE_SIZE) && tables_[1].create(INITIAL_TABLE_SIZE);
  }

  void begin_batch() override {
    for (LocalTable& t : tables_) t.clear();
    next_ = 0;
    stamp_ = 0;
  }

  bool run(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>& out) override {
    stamp_++;
    listed_.clear();
    const bool ok = for_each_token_key<32>(
        s_in, l_in, [this](const KeyedToken& t) { tables_[t.token_class].prefetch(t.key); },
        [this](const KeyedToken& t) { return count(t); });
    if (!ok) return false;
    for (const Listed& e : listed_) {
      const size_t at = out.size();
      const uint32_t word = e.number << 1 | (e.text ? 1 : 0);
      const size_t n = e.text ? 2 + e.len : 0;
      out.resize(at + 8 + n);
      std::memcpy(out.data() + at, &word, 4);
      std::memcpy(out.data() + at + 4, &e.count, 4);
      if (e.text) {
        out[at + 8] = static_cast<unsigned char>(e.token_class);
        out[at + 9] = static_cast<unsigned char>(e.len);
        std::memcpy(out.data() + at + 10, e.text, e.len);
      }
    }
    return true;
  }

 private:
  struct Local {
    uint32_t number;
    uint32_t stamp;  // the document that last met it
    uint32_t listed;  // its place in listed_ for that document
  };
  using LocalTable = InlineWordTable<Local>;
  struct Listed {
    uint32_t number;
    uint32_t count;
    const unsigned char* text;  // for a new number, the token in the document
    unsigned len;
    int token_class;
  };

  bool count(const KeyedToken& t) {
    LocalTable& table = tables_[t.token_class];
    auto& slot = table.find_short(t.key);
    if (slot.occupied()) [[likely]] {
      if (slot.value.stamp == stamp_) {
        listed_[slot.value.listed].count++;
        return true;
      }
      slot.value.stamp = stamp_;
      slot.value.listed = static_cast<uint32_t>(listed_.size());
      listed_.push_back({slot.value.number, 1, nullptr, 0, 0});
      return true;
    }
    table.fill(slot, t.key, {next_, stamp_, static_cast<uint32_t>(listed_.size())});
    listed_.push_back({next_++, 1, t.text, t.len, t.token_class});
    return !table.half_full() || table.grow();
  }

  LocalTable tables_[2];
  uint32_t next_ = 0;
  uint32_t stamp_ = 0;
  std::vector<Listed> listed_;
};

std::unique_ptr<BatchFront> make_text_1_front() {
  auto front = std::make_unique<StatisticsFront>();
  if (!front->start()) return nullptr;
  return front;
}

// The back's numbers of the empty string of each class.
constexpr uint32_t EMPTY_OF_CLASS[2] = {UINT32_MAX - 1, UINT32_MAX};

int back_text_1(const unsigned char*, size_t l_in, const unsigned char* work, size_t work_len) {
  pass.counters.num_docs++;
  pass.counters.num_bytes += static_cast<uint32_t>(l_in);
  const unsigned char* at = work;
  const unsigned char* const end = work + work_len;
  while (at < end) {
    uint32_t word, count;
    std::memcpy(&word, at, 4);
    std::memcpy(&count, at + 4, 4);
    at += 8;
    const uint32_t local = word >> 1;
    uint32_t number;
    if (word & 1) {
      const int token_class = at[0];
      const unsigned len = at[1];
      const WordKey key = short_key_at(at + 2, len, at + 1 + len);
      at += 2 + len;
      dict_data& table = pass.tables[token_class];
      dict_slot& slot = table.find_short(key);
      if (len == 0) {
        number = EMPTY_OF_CLASS[token_class];
      } else if (slot.occupied()) {
        number = slot.value.occurance_num;
      } else {
        number = pass.occurance_num++;
        table.fill(slot, key, {0, number});
        if (table.half_full() && !table.grow()) {
          Message("Unable to allocate memory for table");
          return -1;
        }
      }
      if (local >= pass.batch_numbers.size()) pass.batch_numbers.resize(size_t{local} + 1);
      pass.batch_numbers[local] = number;
    } else {
      number = pass.batch_numbers[local];
    }
    // The empty string shares its number 0 with the first token: its
    // count stays in its slot, which init made.
    if (number >= EMPTY_OF_CLASS[0]) {
      static const unsigned char empty[16] = {0};
      const int token_class = number == EMPTY_OF_CLASS[0] ? 0 : 1;
      pass.tables[token_class].find_short(word_key_padded(empty)).value.wcnt += count;
      continue;
    }
    XBuffer<uint32_t>& extra = pass.extra_counts;
    if (number >= extra.size()) {
      const size_t old = extra.size();
      const size_t grown = std::max<size_t>(2 * old, std::max<size_t>(number + 1, 4096));
      if (!extra.resize(grown)) {
        Message("Unable to allocate memory for table");
        return -1;
      }
      std::memset(extra.get() + old, 0, (grown - old) * sizeof(uint32_t));
    }
    extra[number] += count;
  }
  return 0;
}

}  // namespace

const BatchOps text_1_batch = {make_text_1_front, back_text_1};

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
