// The pass "text.pass1": counts every distinct word and non-word of the
// collection and writes them, with their first-appearance numbers, to
// ".text.stats" (layout in src/text/statistics_format.h).
#include <algorithm>

#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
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
