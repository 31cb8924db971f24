// The pass driver: one run over the source documents.
//
// Reads the source documents once, in large blocks into one buffer, finds
// each document between two separator bytes (0x02) and hands it, in place,
// to every selected pass in table order (src/driver/pass_table.h). The
// passes' inits run before the first document and their dones after the
// last; a report of the passes' times and the documents read follows. The
// command qv_passes reads the options into a DriverRun and calls run_driver.
//
// With `build_threads` above 1 the documents go out in batches to threads
// that run the passes' fronts, and the passes' backs take them back in
// order on the driver's thread (src/driver/batch_runner.h); the files are
// the same as on one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// What one run does, besides the settings of src/collection/build_settings.h.
struct DriverRun {
  const char* collection = nullptr;
  bool dump = false;               // -D: a failing document goes to stderr too
  uint32_t trace = 0;              // the trace point in bytes; 0 for no trace file
  const char* trace_name = nullptr;  // the trace file, else "<name>.trace"
  uint8_t passes = 0;              // one bit per position of PassData
  std::vector<const char*> files;  // the sources in order; none: the standard input
};

// Whether `run` selects the pass at `position` of PassData.
inline bool selected(const DriverRun& run, int position) { return run.passes & (1u << position); }

// Checks the run's choices and settings, runs the passes over the input
// and prints the report; `argc` and `argv` are the command line, which
// heads the trace. A fatal error throws FatalExit after the passes have
// released what they hold.
void run_driver(const DriverRun& run, int argc, char** argv);

}  // namespace qv
