// Choosing the entries of the compression dictionary and writing
// ".text.dict" (layout in src/text/compression_dict_format.h).
//
// The words and non-words of the text statistics go into `keep` (entries of
// the dictionary) or `discard` (spelled out when met), per class (0
// non-words, 1 words). The cost of keeping an entry is its length plus 4
// bytes; a budget is counted in those units.
//
//   method 0  every entry
//   method 1  entries in order of first occurrence, until the budget is spent
//   method 2  entries by decreasing frequency (longer first at equal
//             frequency), until the budget is spent
//   method 3  a greedy fill as method 2, then exchanges between the two sets
//             by the estimated bits saved per byte, in rounds between which
//             the codes of the discarded entries are recomputed (at most
//             100 times); a round ends after as many exchanges as entries
// Each method leaves the four lists sorted by `compare`.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/xmalloc.h"
#include "src/text/compression_dict_format.h"

namespace qv {

struct WordData {
  uint32_t freq;            // occurrences in the collection
  uint32_t occur_num;       // ordinal of the first occurrence
  float saving;             // bits saved per byte of memory if kept (method 3)
  float char_bit_cost;      // bits to spell out all occurrences (method 3)
  uint32_t num_trans;       // change counter when `saving` was computed
  const unsigned char* word;  // str255
  uint8_t token_class;      // 0 non-word, 1 word
};

struct DictData {
  XBuffer<WordData*> wd;  // room for the class's entries and an escape
  uint32_t num_wds = 0;
  uint32_t chars = 0;     // total of the entries' lengths
};

// The entries of one run and the lists chosen from them.
struct DictBuild {
  XBuffer<WordData> Words[2];  // per class, in the order of the statistics file
  uint32_t Num[2] = {0, 0};
  uint32_t chars[2] = {0, 0};  // per class, mem_for_frags - num_frags
  DictData all[2], keep[2], discard[2];
  WordData escape[2] = {};     // the escape entries appended by write_out_words
  XBuffer<unsigned char> texts;  // holds the entries' texts, when the run owns them
};

// Sets up all/keep/discard once Words and Num are filled.
void init_dict_lists(DictBuild* b);

void select_all(DictBuild* b);
// Methods 1 (order 1) and 2 (order 2) with a budget of k bytes.
void select_by_order(DictBuild* b, int k, int order);

struct saving_counts {
  int keep_to_discard = 0;
  int discard_to_keep = 0;
  int recalcs = 0;
  int cut_rounds = 0;  // rounds of exchanges ended because they went round in a cycle
};
// Method 3 with a budget of k bytes.
saving_counts select_by_saving(DictBuild* b, int k);

// Sorts the pointers by `compare` of the texts and recounts `chars`.
void sort_and_count(DictData* d);

struct dict_write_options {
  uint32_t dict_type = DICT_COMPLETE;
  uint32_t novel_method = NOVEL_HUFFMAN;
  uint32_t lookback = 2;  // log2 of the block size
};

// Writes the dictionary (after the magic number) to `f`, appending the
// escape entries to the kept lists of the partial and static kinds; `path`
// names the file in messages. Returns the estimate of the memory the
// loader needs for the word lists.
uint32_t write_out_words(FILE* f, const char* path, DictBuild* b, const dict_write_options& o);

// A whole run: the selection method (0 to 3; 0, and any method for a
// complete dictionary, keeps every entry), its budget in bytes, and what
// to write.
struct dict_choice {
  int method = 0;
  double budget = 0.0;
  dict_write_options write;
};

// Loads "<name>.text.stats" into `b`, chooses the entries and writes
// "<name>.text.dict"; returns write_out_words' memory estimate. Fatal,
// naming the file, when a file cannot be read or written.
uint32_t build_compression_dict(const char* name, const dict_choice& choice, DictBuild* b);

}  // namespace qv
