// The pass driver's table of passes.
//
// The driver (src/driver/driver.h) reads the source documents once and
// hands each one, in place, to every selected pass in table order; the
// passes read the settings of src/collection/build_settings.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/timing.h"
#include "src/collection/batch_work.h"
#include "src/collection/build_settings.h"

namespace qv {

// ---- the passes ---------------------------------------------------------------

// A pass: init before the first document, process once per document (a
// pointer into the driver's buffer, valid during the call only, and the
// length; the separator is never part of it), done after the last. Each
// returns 0, or -1 after printing a message. `release` frees whatever the
// pass still holds; the driver calls it after done, and when a run stops
// early, so that a failed run leaves nothing behind.
struct pass_data {
  const char* name;
  int (*init)(const char* FileName);
  int (*process)(const unsigned char* s_in, size_t l_in);
  int (*done)(const char* FileName);
  void (*release)();
  TimeVal init_time;
  TimeVal process_time;
  TimeVal done_time;
  // The pass split in two, for runs on several threads; null when it
  // cannot be.
  const BatchOps* batch = nullptr;
};

enum PassPosition : int {
  PASS_SPECIAL = 0,     // -S
  PASS_TEXT_1 = 1,      // -T1
  PASS_TEXT_2 = 2,      // -T2
  PASS_IVF_1 = 3,       // -I1, -N1
  PASS_IVF_2 = 4,       // -I2, -N2
  NUM_PASSES = 5,
};

// The fixed table, in calling order. A pass that this build does not
// provide has null operations and cannot be selected.
extern pass_data PassData[NUM_PASSES];

// Replaces one pass's operations for as long as it lives (tests install
// recording passes this way).
class PassOverride {
 public:
  PassOverride(int position, int (*init)(const char*),
               int (*process)(const unsigned char*, size_t), int (*done)(const char*),
               void (*release)() = nullptr);
  ~PassOverride();
  PassOverride(const PassOverride&) = delete;
  PassOverride& operator=(const PassOverride&) = delete;

 private:
  int position_;
  pass_data saved_;
};

}  // namespace qv
