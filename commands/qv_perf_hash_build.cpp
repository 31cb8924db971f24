// qv_perf_hash_build: the perfect hash over the stem dictionary
// (src/invert/stem_hash_build.h), with the time it took.

#include <getopt.h>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/timing.h"
#include "src/collection/files.h"
#include "src/invert/stem_hash_build.h"

namespace qv {

namespace {

const char* const kUsage = "Usage: %s [-f input_file][-d data directory] [-r random seed] [-h]\n";

}  // namespace

int qv_perf_hash_build_main(int argc, char** argv) {
  set_msg_prefix(argv[0]);
  reset_option_parser();
  const char* file_name = "";
  int32_t seed = -1;
  int ch;
  while ((ch = getopt(argc, argv, "f:d:r:h")) != -1) {
    switch (ch) {
      case 'f': file_name = optarg; break;
      case 'd': set_basepath(optarg); break;
      case 'r': seed = int_arg(optarg); break;
      default: command_usage(nullptr, kUsage);  // -h, an unknown option, a missing argument
    }
  }

  ProgTime start;
  GetTime(&start);
  build_stem_hash(file_name, seed);
  ProgTime finish;
  GetTime(&finish);
  Message("%s\n", ElapsedTime(&start, &finish));
  return 0;
}

}  // namespace qv
