#include "src/driver/pass_table.h"

#include "src/invert/inversion_pass1.h"
#include "src/invert/inversion_pass2.h"
#include "src/driver/document_numbers.h"
#include "src/text/statistics_pass.h"
#include "src/text/compression_pass.h"

namespace qv {


// Every pass of a build, at its PassPosition, in the order the driver hands
// each document to them; the name is the one the timing report and the
// driver's error messages give; the times are the driver's, reset at the
// start of every run.
pass_data PassData[NUM_PASSES] = {
    {"special", init_special, process_special, done_special, release_special, {}, {}, {}},
    {"text.pass1", init_text_1, process_text_1, done_text_1, release_text_1, {}, {}, {}, &text_1_batch},
    {"text.pass2", init_text_2, process_text_2, done_text_2, release_text_2, {}, {}, {}, &text_2_batch},
    {"ivf.pass1", init_ivf_1, process_ivf_1, done_ivf_1, release_ivf_1, {}, {}, {}, &ivf_1_batch},
    {"ivf.pass2", init_ivf_2, process_ivf_2, done_ivf_2, release_ivf_2, {}, {}, {}, &ivf_2_batch},
};

PassOverride::PassOverride(int position, int (*init)(const char*),
                           int (*process)(const unsigned char*, size_t),
                           int (*done)(const char*), void (*release)())
    : position_(position), saved_(PassData[position]) {
  pass_data& pass = PassData[position];
  pass.init = init;
  pass.process = process;
  pass.done = done;
  pass.release = release;
  pass.batch = nullptr;
}

PassOverride::~PassOverride() { PassData[position_] = saved_; }

}  // namespace qv
