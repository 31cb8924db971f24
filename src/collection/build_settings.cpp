#include "src/collection/build_settings.h"

namespace qv {

uint8_t InvfLevel;
uint32_t buf_size;
uint32_t invf_buffer_size;
uint32_t ChunkLimit;
uint8_t MakeWeights;
int stem_method;
unsigned build_threads;
int comp_stat_point;
FILE* Comp_Stats;
qv_ullong bytes_processed;
qv_ullong bytes_received;

void reset_pass_settings() {
  InvfLevel = 2;
  buf_size = DEFAULT_DOCUMENT_BUFFER;
  invf_buffer_size = 5 * 1024 * 1024;
  ChunkLimit = 0;
  MakeWeights = 0;
  stem_method = 0;
  // The text pass and the inversion pass of a run, each on a thread.
  build_threads = 2;
  comp_stat_point = 0;
  Comp_Stats = nullptr;
  bytes_processed = 0;
  bytes_received = 0;
}

}  // namespace qv
