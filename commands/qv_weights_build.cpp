// qv_weights_build: the document weights for cosine ranking
// (src/invert/weights_build.h), with the time it took.

#include <getopt.h>

#include <cstdint>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/timing.h"
#include "src/collection/files.h"
#include "src/invert/weights_build.h"

namespace qv {

namespace {

const char* const kUsage = "usage: %s [-f input_file][-d data directory] [-b bits] [-j threads] [-s] [-h]\n";

}  // namespace

// Bad option values end the command before any weights are built. The clock starts only after
// parsing, so the reported time covers build_weights alone.
int qv_weights_build_main(int argc, char** argv) {
  reset_option_parser();
  set_msg_prefix(argv[0]);
  const char* file_name = "";
  uint8_t bits = 8;
  unsigned threads = 1;
  int ch;
  while ((ch = getopt(argc, argv, "f:d:b:j:sh")) != -1) {
    switch (ch) {
      case 'f': file_name = optarg; break;
      // Takes effect through shared state at once; build_weights is not handed the directory.
      case 'd': set_basepath(optarg); break;
      case 'b':
        bits = static_cast<uint8_t>(int_arg(optarg));
        if (bits > 32) RawFatal("b may only take values 0-32\n");
        break;
      case 'j': {
        const int n = int_arg(optarg);
        // Tested as a signed number: after the cast, -1 would pass as a huge thread count.
        if (n < 1) RawFatal("j must be at least 1\n");
        threads = static_cast<unsigned>(n);
        break;
      }
      case 's': break;
      default: command_usage(nullptr, kUsage);  // -h, an unknown option, a missing argument
    }
  }

  ProgTime start;
  GetTime(&start);
  build_weights(file_name, bits, threads);
  ProgTime finish;
  GetTime(&finish);
  // Passed through "%s" so that the time text is never itself read as a format.
  Message("%s", ElapsedTime(&start, &finish));
  return 0;
}

}  // namespace qv
