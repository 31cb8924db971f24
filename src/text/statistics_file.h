// Reading the text statistics file ".text.stats" (layout in
// src/text/statistics_format.h).
//
// The reader takes the whole file into one buffer and points each entry's
// text at its length byte there, so the entries cost no further copy. It
// trusts nothing: a short file, a count the file cannot hold, a text longer
// than the parser's 15 bytes or texts that outgrow their table's
// mem_for_frags end the command with a fatal error naming the file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/xmalloc.h"
#include "src/text/statistics_format.h"

namespace qv {

struct text_stats_entry {
  uint32_t wcnt;               // occurrences in the collection
  uint32_t occurance_num;      // ordinal of the first occurrence
  const unsigned char* word;   // str255 inside text_stats::bytes
};

struct text_stats_table {
  uint32_t num_frags = 0;
  uint32_t mem_for_frags = 0;
  XBuffer<text_stats_entry> entries;  // num_frags entries, in file order
};

struct text_stats {
  compression_stats_header csh{};
  text_stats_table tables[2];   // 0 non-words, 1 words
  XBuffer<unsigned char> bytes;  // the file after its magic number
};

// Reads "<basepath>/<name>.text.stats" into `stats`. A missing file or a
// wrong magic number is fatal as for open_file; so is any damage above.
void read_text_stats(const char* name, text_stats* stats);

// The same from an already opened stream positioned after the magic
// number; `path` names the file in the messages.
void read_text_stats_stream(FILE* f, const char* path, text_stats* stats);

}  // namespace qv
