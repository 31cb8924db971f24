/*
 * Holds the global state of a pass run: the settings, the table that maps positions to operations,
 * and one shared progress object. Passes read the settings as plain globals, so they must be reset
 * before options are applied.
 */
#include "src/build.h"

#include "src/invf.h"
#include "src/ivf_pass2.h"
#include "src/special.h"
#include "src/text.h"
#include "src/text_pass2.h"

namespace qv {

uint8_t InvfLevel;
uint32_t buf_size;
uint32_t invf_buffer_size;
uint32_t ChunkLimit;
uint8_t MakeWeights;
int stem_method;
int comp_stat_point;
FILE* Comp_Stats;
qv_ullong bytes_processed;
qv_ullong bytes_received;

// Leaves both byte counters at 0 and the inversion memory at 5 * 1024 * 1024 = 5242880 bytes.
void reset_pass_settings() {
  InvfLevel = 2;
  buf_size = DEFAULT_DOCUMENT_BUFFER;
  invf_buffer_size = 5 * 1024 * 1024;
  ChunkLimit = 0;
  MakeWeights = 0;
  stem_method = 0;
  comp_stat_point = 0;
  Comp_Stats = nullptr;
  bytes_processed = 0;
  bytes_received = 0;
}

// Passes join this table as they are written; until then their entries
// have no operations and their options are refused.
pass_data PassData[NUM_PASSES] = {
    {"special", init_special, process_special, done_special, release_special, {}, {}, {}},
    {"text.pass1", init_text_1, process_text_1, done_text_1, release_text_1, {}, {}, {}},
    {"text.pass2", init_text_2, process_text_2, done_text_2, release_text_2, {}, {}, {}},
    {"ivf.pass1", init_ivf_1, process_ivf_1, done_ivf_1, release_ivf_1, {}, {}, {}},
    {"ivf.pass2", init_ivf_2, process_ivf_2, done_ivf_2, release_ivf_2, {}, {}, {}},
};

// The entry is saved before the body overwrites its operations; its name and times stay.
PassOverride::PassOverride(int position, int (*init)(const char*),
                           int (*process)(const unsigned char*, size_t),
                           int (*done)(const char*), void (*release)())
    : position_(position), saved_(PassData[position]) {
  pass_data& pass = PassData[position];
  pass.init = init;
  pass.process = process;
  pass.done = done;
  pass.release = release;
}

// Restores the whole entry, times included, so overrides of one position must end in reverse
// order.
PassOverride::~PassOverride() { PassData[position_] = saved_; }

}  // namespace qv

#include "src/driver_hooks.h"

namespace qv {

// Created on the first call and shared by all callers.
DriverProgress& driver_progress() {
  static DriverProgress progress;
  return progress;
}

}  // namespace qv
