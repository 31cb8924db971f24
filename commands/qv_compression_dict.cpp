// qv_compression_dict: chooses the words and non-words of the compression
// dictionary from the text statistics and writes ".text.dict".
//
// The build pipeline asks for a static dictionary of every entry (-S), whose
// novel tokens are spelled with Huffman-coded lengths and characters; the
// other kinds, selection methods and novel-word methods come from options
// (the work is src/text/compression_dict_build.h).

#include <getopt.h>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/timing.h"
#include "src/text/compression_dict_build.h"
#include "src/collection/files.h"

namespace qv {

namespace {

const char* const kUsage =
    "usage: %s [-l lookback] [-f input_file][-d data directory] [-h] [-0|-1|-2|-3] [-C|-P|-S] [-k mem (Kb)]\n";

struct DictOptions {
  const char* file_name = "";
  dict_choice choice;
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
      case '0': case '1': case '2': case '3': o.choice.method = ch - '0'; break;
      case 'C': o.choice.write.dict_type = DICT_COMPLETE; break;
      case 'P': o.choice.write.dict_type = DICT_PARTIAL; break;
      case 'S': o.choice.write.dict_type = DICT_STATIC; break;
      case 'f': o.file_name = optarg; break;
      case 'd': set_basepath(optarg); break;
      case 'l': o.choice.write.lookback = lookback_arg(optarg); break;
      case 'k': o.choice.budget = real_arg(optarg) * 1024; break;
      case 'H': o.choice.write.novel_method = NOVEL_HUFFMAN; break;
      case 'B': o.choice.write.novel_method = NOVEL_BINARY; break;
      case 'D': o.choice.write.novel_method = NOVEL_DELTA; break;
      case 'Y': o.choice.write.novel_method = NOVEL_BLOCKED; break;
      case 'M': o.choice.write.novel_method = NOVEL_BLOCKED_MTF; break;
      default: command_usage(nullptr, kUsage);  // -h, an unknown option, a missing argument
    }
  }
  return o;
}

}  // namespace

int qv_compression_dict_main(int argc, char** argv) {
  reset_option_parser();
  set_msg_prefix(argv[0]);
  DictOptions o = read_options(argc, argv);
  ProgTime start;
  GetTime(&start);

  DictBuild b;
  const uint32_t mem_reqd = build_compression_dict(o.file_name, o.choice, &b);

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
