// qv_compression_dict: chooses the words and non-words of the compression
// dictionary from the text statistics and writes ".text.dict".
//
// The build pipeline asks for a static dictionary of every entry (-S), whose
// novel tokens are spelled with Huffman-coded lengths and characters; the
// other kinds, selection methods and novel-word methods come from options.

#include <getopt.h>

#include <climits>
#include <cmath>
#include <utility>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/timing.h"
#include "src/text/compression_dict_build.h"
#include "src/collection/files.h"
#include "src/text/statistics_file.h"

namespace qv {

namespace {

const char* const kUsage =
    "usage: %s [-l lookback] [-f input_file][-d data directory] [-h] [-0|-1|-2|-3] [-C|-P|-S] [-k mem (Kb)]\n";

struct DictOptions {
  const char* file_name = "";
  int method = 0;
  double budget = 0.0;  // bytes
  dict_write_options write;
};

// log2 of a lookback block size, which must be a non-zero power of 2.
uint32_t lookback_arg(const char* text) {
  int n = int_arg(text);
  if (n <= 0 || (n & (n - 1)) != 0) FatalError(1, "The lookback value must be a power of 2");
  uint32_t log2 = 0;
  while ((1 << (log2 + 1)) <= n) log2++;
  return log2;
}

DictOptions read_options(int argc, char** argv) {
  DictOptions o;
  int ch;
  while ((ch = getopt(argc, argv, "0123CPSf:d:l:hk:HBDYM")) != -1) {
    switch (ch) {
      case '0': case '1': case '2': case '3': o.method = ch - '0'; break;
      case 'C': o.write.dict_type = DICT_COMPLETE; break;
      case 'P': o.write.dict_type = DICT_PARTIAL; break;
      case 'S': o.write.dict_type = DICT_STATIC; break;
      case 'f': o.file_name = optarg; break;
      case 'd': set_basepath(optarg); break;
      case 'l': o.write.lookback = lookback_arg(optarg); break;
      case 'k': o.budget = real_arg(optarg) * 1024; break;
      case 'H': o.write.novel_method = NOVEL_HUFFMAN; break;
      case 'B': o.write.novel_method = NOVEL_BINARY; break;
      case 'D': o.write.novel_method = NOVEL_DELTA; break;
      case 'Y': o.write.novel_method = NOVEL_BLOCKED; break;
      case 'M': o.write.novel_method = NOVEL_BLOCKED_MTF; break;
      default: command_usage(nullptr, kUsage);  // -h, an unknown option, a missing argument
    }
  }
  return o;
}

// The budget in whole bytes, truncated; out of range values saturate.
int budget_bytes(double budget) {
  if (std::isnan(budget)) return 0;
  if (budget >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (budget <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(budget);
}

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
  // The texts stay in the file's buffer, which the run keeps.
  b->texts = std::move(stats.bytes);
}

}  // namespace

int qv_compression_dict_main(int argc, char** argv) {
  reset_option_parser();
  set_msg_prefix(argv[0]);
  DictOptions o = read_options(argc, argv);
  ProgTime start;
  GetTime(&start);

  DictBuild b;
  load_entries(o.file_name, &b);
  init_dict_lists(&b);

  const int k = budget_bytes(o.budget);
  if (o.write.dict_type == DICT_COMPLETE || o.method == 0) {
    Select_all(&b);
  } else {
    Message("Dictionary limit of %.2f Kb", o.budget / 1024);
    if (o.method == 3) Select_by_saving(&b, k);
    else Select_on(&b, k, o.method);
  }

  char path[NAME_BUFFER_SIZE];
  make_name(o.file_name, ".text.dict", path);
  FilePtr f(create_named_file(path, "wb+", MAGIC_TEXT_DICT, MAGIC_FATAL));
  uint32_t mem_reqd = WriteOutWords(f.get(), path, &b, o.write);
  if (!close_written(f)) FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path);

  Message("Num words           : %8u -> %8u\n", b.Num[1], b.keep[1].num_wds);
  Message("Num non-words       : %8u -> %8u\n", b.Num[0], b.keep[0].num_wds);
  Message("Chars of words      : %8u -> %8u\n", b.chars[1], b.keep[1].chars);
  Message("Chars of non-words  : %8u -> %8u\n", b.chars[0], b.keep[0].chars);
  Message("Mem usage           : %8u -> %8u\n", b.chars[0] + b.chars[1] + 4 * (b.Num[0] + b.Num[1]),
          b.keep[0].chars + b.keep[1].chars + 4 * (b.keep[0].num_wds + b.keep[1].num_wds));
  Message("Actual mem required : %8u\n", mem_reqd);
  ProgTime now;
  GetTime(&now);
  Message("%s", ElapsedTime(&start, &now));
  return 0;
}

}  // namespace qv
