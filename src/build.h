// The pass driver's settings and its table of passes.
//
// The driver (commands/qv_passes) reads the source documents once and hands
// each one, in place, to every selected pass in table order. The settings
// below are reset at the start of every run, set from the options, and read
// by the passes during the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib/longlong.h"
#include "lib/timing.h"

namespace qv {

// ---- settings read by the passes --------------------------------------------

// The document buffer a run has unless -b says otherwise; a document must be
// shorter than its buffer.
constexpr uint32_t DEFAULT_DOCUMENT_BUFFER = 3 * 1024 * 1024;
constexpr uint32_t MAX_DOCUMENT_BYTES = DEFAULT_DOCUMENT_BUFFER - 1;

extern uint8_t InvfLevel;            // -1, -2, -3
extern uint32_t buf_size;            // document buffer, bytes (-b KB)
extern uint32_t invf_buffer_size;    // inversion memory, bytes (-m MB)
extern uint32_t ChunkLimit;          // -c
extern uint8_t MakeWeights;          // -W
extern int stem_method;              // -s, 0 to 3
extern int comp_stat_point;          // -C KB, bytes
extern FILE* Comp_Stats;             // ".compression.stats" when comp_stat_point != 0
extern qv_ullong bytes_processed;    // total length of the documents delivered so far
extern qv_ullong bytes_received;     // total bytes read from the input

// Puts every setting above back to its default.
void reset_pass_settings();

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
