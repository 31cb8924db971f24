// qv_passes: the pass driver's command. Reads the options into the pass
// settings (src/collection/build_settings.h) and a DriverRun, and runs the
// driver (src/driver/driver.h).

#include <getopt.h>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "src/collection/build_settings.h"
#include "src/collection/files.h"
#include "src/driver/driver.h"
#include "src/driver/pass_table.h"

namespace qv {

namespace {

// command_usage fills the "%*s" markers without a width argument, so the continuation lines stay
// aligned under the first whatever the prefix.
const char* const kUsage =
    "\nUSAGE:\n  %s [-h] [-G] [-D] [-1|-2|-3] [-T1] [-T2] [-I1] [-I2] [-N1]\n"
    "  %*s [-N2] [-W] [-S] [-b buffer-size] [-d dictionary-directory]\n"
    "  %*s [-t trace-point Mb] [-m invf-memory] [-c chunk-limit]\n"
    "  %*s [-n trace-name] [-C comp-stat-size] [-s stem_method] -f doc-collection-name\n";

[[noreturn]] void usage(const char* err) { command_usage(err, kUsage); }

// Only the first character of arg is tested, so "12" selects the first pass alone. Bits are ORed
// in, so -T1 -T2 requests both passes.
void select_pass(DriverRun& run, const char* arg, int first, int second) {
  if (arg[0] == '1') run.passes |= 1u << first;
  else if (arg[0] == '2') run.passes |= 1u << second;
  else usage("Invalid pass number");
}

// Results go two ways: the collection, pass bits, trace and file names into the returned
// DriverRun, the sizes, levels and thread count into globals. A repeated option replaces its
// earlier value, but pass bits and files add up.
DriverRun read_options(int argc, char** argv) {
  DriverRun run;
  // getopt keeps its scan position in globals, so a second command run in the same process has to
  // start it afresh.
  reset_option_parser();
  int ch;
  while ((ch = getopt(argc, argv, "hC:WSD123f:d:b:T:I:t:m:N:c:n:s:j:")) != -1) {
    switch (ch) {
      case 'C': comp_stat_point = int_arg(optarg) * 1024; break;
      case 'W': MakeWeights = 1; break;
      case 'S': run.passes |= 1u << PASS_SPECIAL; break;
      case 'D': run.dump = true; break;
      case '1': InvfLevel = 1; break;
      case '2': InvfLevel = 2; break;
      case '3': InvfLevel = 3; break;
      case 'f': run.collection = optarg; break;
      case 'd': set_basepath(optarg); break;
      case 'b': buf_size = static_cast<uint32_t>(int_arg(optarg)) * 1024u; break;
      case 'T': select_pass(run, optarg, PASS_TEXT_1, PASS_TEXT_2); break;
      case 'I':
      // -N shares the passes of -I: -N1 and -I1 set the same bit.
      case 'N': select_pass(run, optarg, PASS_IVF_1, PASS_IVF_2); break;
      case 't': run.trace = scaled_u32(real_arg(optarg), 1048576.0); break;
      case 'm': invf_buffer_size = scaled_u32(real_arg(optarg), 1048576.0); break;
      case 'c': ChunkLimit = static_cast<uint32_t>(int_arg(optarg)); break;
      case 'n': run.trace_name = optarg; break;
      // The mask keeps the method within 0 to 3; 5 becomes 1.
      case 's': stem_method = int_arg(optarg) & 3; break;
      case 'j': {
        const int threads = int_arg(optarg);
        // Tested while still signed, because a negative count would turn into a huge one in the
        // cast below.
        if (threads < 1) usage("The number of threads must be at least 1");
        build_threads = static_cast<unsigned>(threads);
        break;
      }
      default: usage(nullptr);  // -h, an unknown option, a missing argument
    }
  }
  // Once getopt has returned -1, optind is the index of the first operand.
  for (int i = optind; i < argc; i++) run.files.push_back(argv[i]);
  return run;
}

}  // namespace

int qv_passes_main(int argc, char** argv) {
  // Has to come before read_options, which stores option values in the global settings.
  reset_pass_settings();
  // Needed before parsing, as a usage error there prints the prefix.
  set_msg_prefix(argv[0]);
  forget_system_failure();

  DriverRun run = read_options(argc, argv);
  run_driver(run, argc, argv);
  return 0;
}

}  // namespace qv
