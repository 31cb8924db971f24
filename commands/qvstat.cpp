// qvstat: the statistics report of a built collection
// (src/query/statistics_report.h) on the standard output or, through
// qvstat_report, on a stream of the caller's.

#include <getopt.h>

#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "src/collection/files.h"
#include "src/query/statistics_report.h"

namespace qv {

namespace {

const char* const kUsage = "usage: %s [-f input_file][-d data directory] [-h]\n";

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr, kUsage, argv0);
  std::fflush(stderr);
  char line[NAME_BUFFER_SIZE + 64];
  std::snprintf(line, sizeof line, kUsage, argv0);
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  throw FatalExit(1, text);
}

}  // namespace

int qvstat_report(FILE* out, int argc, char** argv) {
  reset_option_parser();
  const char* name = "";
  bool exact = false;
  int ch;
  while ((ch = getopt(argc, argv, "Ehf:d:")) != -1) {
    switch (ch) {
      case 'E': exact = true; break;
      case 'f': name = optarg; break;
      case 'd': set_basepath(optarg); break;
      default: usage(argv[0]);  // -h, an unknown option, a missing argument
    }
  }
  if (optind < argc) name = search_for_collection(argv[optind]);

  write_statistics_report(out, name, exact);
  std::fflush(out);
  return 0;
}

int qvstat_main(int argc, char** argv) { return qvstat_report(stdout, argc, argv); }

}  // namespace qv
