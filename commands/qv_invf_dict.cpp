// qv_invf_dict: the blocked stem dictionary ".invf.dict.blocked"
// (src/invert/blocked_dict_writer.h), with its block size and count.

#include <getopt.h>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "src/collection/files.h"
#include "src/invert/blocked_dict.h"
#include "src/invert/blocked_dict_writer.h"

namespace qv {

namespace {

const char* const kUsage = "usage: %s [-f input_file][-d data directory] [-b num] [-F] [-h]\n";

struct BlockedOptions {
  const char* file_name = "";
  BlockedDictOptions dict;
};

BlockedOptions read_options(int argc, char** argv) {
  BlockedOptions o;
  int ch;
  while ((ch = getopt(argc, argv, "f:d:b:Fh")) != -1) {
    switch (ch) {
      case 'f': o.file_name = optarg; break;
      case 'd': set_basepath(optarg); break;
      case 'b': o.dict.block_size = static_cast<uint32_t>(int_arg(optarg)); break;
      case 'F': o.dict.fixed = true; break;
      default: command_usage(nullptr, kUsage);  // -h, an unknown option, a missing argument
    }
  }
  // Entry offsets and stem counts within a block are 16 bits wide.
  if (o.dict.block_size == 0 || o.dict.block_size > MAX_BLOCK_SIZE)
    FatalError(1, "The block size must lie between 1 and %u bytes", MAX_BLOCK_SIZE);
  return o;
}

}  // namespace

int qv_invf_dict_main(int argc, char** argv) {
  set_msg_prefix(argv[0]);
  reset_option_parser();
  BlockedOptions options = read_options(argc, argv);
  const uint32_t num_blocks = write_blocked_dict(options.file_name, options.dict);
  Message("Block size = %d\n", static_cast<int>(options.dict.block_size));
  Message("Number of blocks written = %d\n", static_cast<int>(num_blocks));
  return 0;
}

}  // namespace qv
