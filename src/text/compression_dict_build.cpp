#include "src/text/compression_dict_build.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "lib/heap.h"
#include "lib/huffman.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"
#include "src/text/statistics_file.h"

namespace qv {

namespace {

const unsigned char kEmptyText[1] = {0};

inline uint32_t text_len(const WordData* w) { return w->word[0]; }
inline int entry_cost(const WordData* w) { return static_cast<int>(w->word[0]) + 4; }

// -log2(x), taken as ln(x) / -ln(2) in every estimate below.
inline double neg_log2(double x) { return std::log(x) / -0.6931471805599453; }

// ---- orders of the heaps (negative: `a` nearer the head) --------------------------

constexpr auto by_occurrence = [](WordData* const& a, WordData* const& b) -> int {
  if (a->occur_num < b->occur_num) return -1;
  return a->occur_num > b->occur_num ? 1 : 0;
};

// Larger frequency first; at equal frequency the longer text.
constexpr auto by_dec_freq_inc_length = [](WordData* const& a, WordData* const& b) -> int {
  if (a->freq > b->freq) return -1;
  if (a->freq < b->freq) return 1;
  return static_cast<int>(text_len(b)) - static_cast<int>(text_len(a));
};

// Savings may be NaN (an empty class gives 0/0); such pairs are ties.
constexpr auto by_big_saving = [](WordData* const& a, WordData* const& b) -> int {
  if (a->saving > b->saving) return -1;
  return a->saving < b->saving ? 1 : 0;
};

constexpr auto by_small_saving = [](WordData* const& a, WordData* const& b) -> int {
  if (a->saving < b->saving) return -1;
  return a->saving > b->saving ? 1 : 0;
};

void allocate_list(DictData* d, size_t room) {
  if (!d->wd.allocate(room)) FatalError(1, "Unable to allocate memory for the word lists");
  d->num_wds = 0;
  d->chars = 0;
}

void append(DictData* d, WordData* w) { d->wd[d->num_wds++] = w; }

void sort_all_lists(DictBuild* b) {
  for (int c = 0; c < 2; c++) {
    sort_and_count(&b->keep[c]);
    sort_and_count(&b->discard[c]);
  }
}

// Pointers to every entry, non-words first, each class in file order.
void all_entries(DictBuild* b, XBuffer<WordData*>* heap, size_t room) {
  if (!heap->allocate(room)) FatalError(1, "Unable to allocate memory for the word heap");
  size_t n = 0;
  for (int c = 0; c < 2; c++)
    for (uint32_t i = 0; i < b->Num[c]; i++) (*heap)[n++] = &b->Words[c][i];
}

// ---- savings of method 3 ---------------------------------------------------------------

// Everything the estimate needs that stays fixed between two full
// calculations, and what changes with each exchange.
struct SavingModel {
  uint32_t escape[2] = {0, 0};     // total frequency of the discarded entries
  double freqs_trans[2] = {0, 0};  // total frequency of the kept entries
  uint32_t num_trans = 0;          // exchanges made so far
};

// The bits saved per byte of memory if `w` is kept: the cost of spelling
// it out less the cost of its own code.
void set_saving(WordData* w, const SavingModel& m) {
  const int c = w->token_class;
  const double freq = w->freq;
  const float wbc = static_cast<float>(freq * neg_log2(freq / (m.escape[c] + m.freqs_trans[c])));
  w->saving = static_cast<float>((static_cast<double>(w->char_bit_cost) - static_cast<double>(wbc)) /
                                 (text_len(w) + 4));
  w->num_trans = m.num_trans;
}

// Code lengths of a Huffman code over `n` frequencies into `lens`.
void code_lengths(int n, const uint32_t* freqs, uint8_t* lens) {
  huff_data hd;
  if (!Generate_Huffman_Data(n, freqs, &hd, nullptr))
    FatalError(1, "Unable to allocate memory for huffman data");
  std::memcpy(lens, hd.clens, static_cast<size_t>(n));
  Free_Huffman_Data(&hd);
}

// The full calculation: character and length codes of the discarded
// entries, the escape frequencies, and every entry's costs and saving.
void calc_bit_cost(WordData* const* discard_word, int discard_num, WordData* const* keep_word, int keep_num,
                 SavingModel* m) {
  uint32_t char_freqs[2][256] = {};
  uint32_t len_freqs[2][COMP_DICT_NUM_LENGTHS] = {};
  m->escape[0] = m->escape[1] = 0;
  for (int i = 0; i < discard_num; i++) {
    const WordData* w = discard_word[i];
    const int c = w->token_class;
    m->escape[c] += w->freq;
    for (uint32_t j = 1; j <= text_len(w); j++) char_freqs[c][w->word[j]] += w->freq;
    len_freqs[c][text_len(w)] += w->freq;
  }
  uint8_t char_lens[2][256];
  uint8_t len_lens[2][COMP_DICT_NUM_LENGTHS];
  double esc[2];
  for (int c = 0; c < 2; c++) {
    code_lengths(256, char_freqs[c], char_lens[c]);
    code_lengths(COMP_DICT_NUM_LENGTHS, len_freqs[c], len_lens[c]);
    esc[c] = neg_log2(m->escape[c] / (m->escape[c] + m->freqs_trans[c]));
  }
  auto cost = [&](WordData* w) {
    const int c = w->token_class;
    uint32_t bits = len_lens[c][text_len(w)];
    for (uint32_t j = 1; j <= text_len(w); j++) bits += char_lens[c][w->word[j]];
    w->char_bit_cost = static_cast<float>(static_cast<double>(w->freq) * (bits + esc[c]));
    set_saving(w, *m);
  };
  for (int i = 0; i < discard_num; i++) cost(discard_word[i]);
  for (int i = 0; i < keep_num; i++) cost(keep_word[i]);
}

// ---- writing ---------------------------------------------------------------------------

void write_bytes(FILE* f, const char* path, const le::Writer& w) {
  if (!w.write(f)) FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path);
}

// A Huffman record over `n` frequencies.
void write_code(FILE* f, int n, const uint32_t* freqs) {
  huff_data hd;
  if (!Generate_Huffman_Data(n, freqs, &hd, nullptr))
    FatalError(1, "Unable to allocate memory for huffman data");
  int written = Write_Huffman_Data(f, &hd);
  Free_Huffman_Data(&hd);
  if (written != 0) FatalError(1, "Unable to write huffman data");
}

// The character code of a list; with fill_class 0 or 1, every byte that
// the allowed-character table gives that class and that no entry holds is
// given frequency 1, so that any novel token of the class can be spelled.
void write_char_code(FILE* f, const DictData& d, int fill_class) {
  uint32_t freqs[256] = {};
  for (uint32_t i = 0; i < d.num_wds; i++) {
    const WordData* w = d.wd[i];
    for (uint32_t j = 1; j <= text_len(w); j++) freqs[w->word[j]] += w->freq;
  }
  if (fill_class >= 0)
    for (int ch = 0; ch < 256; ch++)
      if (token_byte(fill_class, static_cast<unsigned char>(ch)) && freqs[ch] == 0) freqs[ch] = 1;
  write_code(f, 256, freqs);
}

void write_length_code(FILE* f, const DictData& d, bool fill) {
  uint32_t freqs[COMP_DICT_NUM_LENGTHS] = {};
  for (uint32_t i = 0; i < d.num_wds; i++) freqs[text_len(d.wd[i])] += d.wd[i]->freq;
  if (fill)
    for (uint32_t& n : freqs)
      if (n == 0) n = 1;
  write_code(f, COMP_DICT_NUM_LENGTHS, freqs);
}

// One word list (Huffman record, uncompressed_size, huff_words_size and
// the front-coded entries); returns the loader's memory for it.
uint32_t write_word_list(FILE* f, const char* path, const DictData& d, uint32_t lookback) {
  const uint32_t n = d.num_wds;
  XBuffer<uint32_t> freqs;
  if (!freqs.allocate(n)) FatalError(1, "Unable to allocate memory for freqs");
  for (uint32_t i = 0; i < n; i++) freqs[i] = d.wd[i]->freq;
  huff_data hd;
  if (!Generate_Huffman_Data(static_cast<int>(n), freqs.get(), &hd, nullptr))
    FatalError(1, "Unable to allocate memory for huffman data");
  struct ClensRelease {
    huff_data* hd;
    ~ClensRelease() { Free_Huffman_Data(hd); }
  } release{&hd};
  if (Write_Huffman_Data(f, &hd) != 0) FatalError(1, "Unable to write huffman data");

  // Blocked sizes: per code length, every block of 2^lookback entries
  // starts with a whole text and its offset; the others drop the prefix
  // they share with the entry before them of the same code length.
  const uint32_t block = uint32_t{1} << lookback;
  uint32_t huff_words_size[32] = {};
  uint32_t seen[32] = {};
  const unsigned char* last[32] = {};
  uint32_t mem_reqd = 0;
  uint32_t uncompressed_size = 0;
  for (uint32_t i = 0; i < n; i++) {
    const unsigned char* word = d.wd[i]->word;
    const uint32_t l = hd.clens[i];
    if (l == 0) FatalError(1, "The length of a code for a word was zero");
    const uint32_t len = word[0];
    uncompressed_size += len + 1;
    huff_words_size[l] += len + 1;
    mem_reqd += len + (lookback != 0 ? 1 : 0);
    if (seen[l] % block != 0) {
      uint32_t shared = static_cast<uint32_t>(prefixlen(word, last[l]));
      huff_words_size[l] -= shared;
      mem_reqd -= shared;
    } else {
      mem_reqd += 4;
    }
    last[l] = word;
    seen[l]++;
  }

  le::Writer w;
  w.u32(uncompressed_size);
  if (hd.num_codes != 0)
    for (int l = hd.mincodelen; l <= hd.maxcodelen; l++) w.u32(huff_words_size[l]);
  const unsigned char* prev = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    const unsigned char* word = d.wd[i]->word;
    const uint32_t shared = prev ? static_cast<uint32_t>(prefixlen(word, prev)) : 0;
    w.u8(static_cast<uint8_t>(shared * 16 + (word[0] - shared)));
    w.raw(word + 1 + shared, word[0] - shared);
    prev = word;
  }
  write_bytes(f, path, w);
  return mem_reqd;
}

void append_escape(DictBuild* b, int c, uint32_t freq) {
  b->escape[c] = WordData{freq == 0 ? 1 : freq, 0, 0.0f, 0.0f, 0, kEmptyText, static_cast<uint8_t>(c)};
  append(&b->keep[c], &b->escape[c]);
}

// The budget in whole bytes, truncated; out of range values saturate.
int budget_bytes(double budget) {
  if (std::isnan(budget)) return 0;
  if (budget >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (budget <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(budget);
}

// The entries of the text statistics, whose texts stay in the file's buffer.
void load_entries(const char* file_name, DictBuild* b) {
  text_stats stats;
  read_text_stats(file_name, &stats);
  for (int c = 0; c < 2; c++) {
    const text_stats_table& t = stats.tables[c];
    b->Num[c] = t.num_frags;
    b->chars[c] = t.mem_for_frags - t.num_frags;
    if (!b->Words[c].allocate(t.num_frags)) FatalError(1, "Unable to allocate memory for the words");
    for (uint32_t i = 0; i < t.num_frags; i++)
      b->Words[c][i] = WordData{t.entries[i].wcnt, t.entries[i].occurance_num, 0.0f, 0.0f, 0,
                                t.entries[i].word, static_cast<uint8_t>(c)};
  }
  b->texts = std::move(stats.bytes);
}

}  // namespace

void init_dict_lists(DictBuild* b) {
  for (int c = 0; c < 2; c++) {
    allocate_list(&b->all[c], b->Num[c]);
    for (uint32_t i = 0; i < b->Num[c]; i++) append(&b->all[c], &b->Words[c][i]);
    sort_and_count(&b->all[c]);
    allocate_list(&b->keep[c], size_t{b->Num[c]} + 1);
    allocate_list(&b->discard[c], size_t{b->Num[c]} + 1);
  }
}

void sort_and_count(DictData* d) {
  WordData** first = d->wd.get();
  std::sort(first, first + d->num_wds,
            [](const WordData* a, const WordData* b) { return compare(a->word, b->word) < 0; });
  d->chars = 0;
  for (uint32_t i = 0; i < d->num_wds; i++) d->chars += text_len(d->wd[i]);
}

void select_all(DictBuild* b) {
  for (int c = 0; c < 2; c++) {
    b->keep[c].num_wds = 0;
    for (uint32_t i = 0; i < b->Num[c]; i++) append(&b->keep[c], &b->Words[c][i]);
  }
  sort_all_lists(b);
}

void select_by_order(DictBuild* b, int k, int order) {
  const size_t total = size_t{b->Num[0]} + b->Num[1];
  XBuffer<WordData*> heap;
  all_entries(b, &heap, total);
  int num = static_cast<int>(total);
  auto take = [&](auto cmp) {
    typed_heap::build(heap.get(), num, cmp);
    int mem = 0;
    while (k > mem && num > 0) {
      WordData* w = heap[0];
      mem += entry_cost(w);
      typed_heap::deletehead(heap.get(), &num, cmp);
      append(&b->keep[w->token_class], w);
    }
  };
  if (order == 1) take(by_occurrence);
  else take(by_dec_freq_inc_length);
  for (int i = 0; i < num; i++) append(&b->discard[heap[i]->token_class], heap[i]);
  sort_all_lists(b);
}

saving_counts select_by_saving(DictBuild* b, int k) {
  const size_t total = size_t{b->Num[0]} + b->Num[1];
  XBuffer<WordData*> discard_heap, keep_heap;
  all_entries(b, &discard_heap, total);
  if (!keep_heap.allocate(total)) FatalError(1, "Unable to allocate memory for the word heap");
  WordData** dh = discard_heap.get();
  WordData** kh = keep_heap.get();
  int dnum = static_cast<int>(total);
  int knum = 0;
  saving_counts counts;
  SavingModel m;

  typed_heap::build(dh, dnum, by_dec_freq_inc_length);
  int mem = 0;
  while (k > mem && dnum > 0) {
    WordData* w = dh[0];
    typed_heap::deletehead(dh, &dnum, by_dec_freq_inc_length);
    mem += entry_cost(w);
    kh[knum++] = w;
    m.freqs_trans[w->token_class] += w->freq;
    m.num_trans++;
  }

  calc_bit_cost(dh, dnum, kh, knum, &m);
  typed_heap::build(dh, dnum, by_big_saving);
  typed_heap::build(kh, knum, by_small_saving);
  // The exchanges of one round can cycle: an entry's saving depends on
  // whether it is itself kept, so two entries of a class may take each
  // other's place forever. A round that makes as many exchanges as there
  // are entries is ended as if no exchange were left; rounds that settle
  // by themselves make far fewer.
  const long round_limit = static_cast<long>(total);
  long round_moves = 0;
  bool recalc_reqd = false;
  while (dnum > 0 && knum > 0) {
    // Savings are refreshed only when an entry reaches a head.
    if (kh[0]->num_trans < m.num_trans || dh[0]->num_trans < m.num_trans) {
      if (kh[0]->num_trans < m.num_trans) {
        set_saving(kh[0], m);
        typed_heap::changedhead(kh, knum, by_small_saving);
      }
      if (dh[0]->num_trans < m.num_trans) {
        set_saving(dh[0], m);
        typed_heap::changedhead(dh, dnum, by_big_saving);
      }
      continue;
    }
    const bool better = dh[0]->saving > kh[0]->saving;
    if (better && round_moves < round_limit) {
      if (static_cast<uint32_t>(entry_cost(dh[0]) + mem) <= static_cast<uint32_t>(k)) {
        WordData* w = dh[0];
        typed_heap::deletehead(dh, &dnum, by_big_saving);
        kh[knum] = w;
        typed_heap::additem(kh, &knum, by_small_saving);
        m.freqs_trans[w->token_class] += w->freq;
        mem += entry_cost(w);
        counts.discard_to_keep++;
      } else {
        WordData* w = kh[0];
        typed_heap::deletehead(kh, &knum, by_small_saving);
        dh[dnum] = w;
        typed_heap::additem(dh, &dnum, by_big_saving);
        m.freqs_trans[w->token_class] -= w->freq;
        mem -= entry_cost(w);
        counts.keep_to_discard++;
      }
      m.num_trans++;
      round_moves++;
      recalc_reqd = true;
      continue;
    }
    if (better) counts.cut_rounds++;
    if (!recalc_reqd || counts.recalcs == 100) break;
    calc_bit_cost(dh, dnum, kh, knum, &m);
    typed_heap::build(dh, dnum, by_big_saving);
    typed_heap::build(kh, knum, by_small_saving);
    recalc_reqd = false;
    round_moves = 0;
    counts.recalcs++;
  }

  for (int i = 0; i < dnum; i++) append(&b->discard[dh[i]->token_class], dh[i]);
  for (int i = 0; i < knum; i++) append(&b->keep[kh[i]->token_class], kh[i]);
  sort_all_lists(b);
  for (int c = 0; c < 2; c++) {
    if (b->keep[c].num_wds + b->discard[c].num_wds != b->Num[c])
      FatalError(1, "Internal error: %u of %u %s placed by the selection", b->keep[c].num_wds + b->discard[c].num_wds,
                 b->Num[c], c == 0 ? "non-words" : "words");
  }
  Message("Keep -> Discard        : %8d", counts.keep_to_discard);
  Message("Discard -> Keep        : %8d", counts.discard_to_keep);
  Message("Huffman Recalculations : %8d", counts.recalcs);
  if (counts.recalcs == 100) Message("WARNING: The number of recalculations == %d", 100);
  return counts;
}

uint32_t write_out_words(FILE* f, const char* path, DictBuild* b, const dict_write_options& o) {
  compression_dict_header h{};
  h.dict_type = o.dict_type;
  h.novel_method = o.dict_type == DICT_STATIC ? o.novel_method : 0;
  for (int c = 0; c < 2; c++) {
    h.num_words[c] = b->keep[c].num_wds;
    h.num_word_chars[c] = b->keep[c].chars;
  }
  h.lookback = o.lookback;
  le::Writer w;
  put_compression_dict_header(w, h);
  write_bytes(f, path, w);

  uint32_t mem_reqd = 0;
  for (int c = 0; c < 2; c++) {
    DictData& keep = b->keep[c];
    switch (o.dict_type) {
      case DICT_COMPLETE:
        mem_reqd += write_word_list(f, path, keep, o.lookback);
        break;
      case DICT_PARTIAL: {
        if (h.num_words[c] != 0) {
          uint32_t discarded = 0;
          for (uint32_t i = 0; i < b->discard[c].num_wds; i++) discarded += b->discard[c].wd[i]->freq;
          append_escape(b, c, discarded);
          mem_reqd += write_word_list(f, path, keep, o.lookback);
        }
        write_char_code(f, b->discard[c], -1);
        write_length_code(f, b->discard[c], false);
        break;
      }
      case DICT_STATIC: {
        if (h.num_words[c] != 0) {
          uint32_t singles = 0;
          for (uint32_t i = 0; i < b->all[c].num_wds; i++) singles += b->all[c].wd[i]->freq == 1;
          append_escape(b, c, singles);
          mem_reqd += write_word_list(f, path, keep, o.lookback);
        }
        if (o.novel_method == NOVEL_HUFFMAN) {
          write_char_code(f, b->all[c], c);
          write_length_code(f, b->all[c], true);
        } else if (o.novel_method > NOVEL_METHOD_LIMIT) {
          FatalError(1, "Bad novel method");
        }
        break;
      }
      default:
        FatalError(1, "Bad dictionary kind");
    }
  }
  return mem_reqd;
}

uint32_t build_compression_dict(const char* name, const dict_choice& choice, DictBuild* b) {
  load_entries(name, b);
  init_dict_lists(b);

  const int k = budget_bytes(choice.budget);
  if (choice.write.dict_type == DICT_COMPLETE || choice.method == 0) {
    select_all(b);
  } else {
    Message("Dictionary limit of %.2f Kb", choice.budget / 1024);
    if (choice.method == 3) select_by_saving(b, k);
    else select_by_order(b, k, choice.method);
  }

  char path[NAME_BUFFER_SIZE];
  make_name(name, TEXT_DICT_SUFFIX, path);
  FilePtr f(create_named_file(path, "wb+", MAGIC_TEXT_DICT, MAGIC_FATAL));
  uint32_t mem_reqd = write_out_words(f.get(), path, b, choice.write);
  if (!close_written(f)) FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path);
  return mem_reqd;
}

}  // namespace qv
