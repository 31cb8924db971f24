// The settings of a build that its passes read: reset at the start of every
// driver run, set from the driver's options, read by the passes during the
// run. The passes themselves are in src/driver/pass_table.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib/longlong.h"

namespace qv {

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
extern unsigned build_threads;       // -j: threads a run may use, at least 1
extern int comp_stat_point;          // -C KB, bytes
extern FILE* Comp_Stats;             // ".compression.stats" when comp_stat_point != 0
extern qv_ullong bytes_processed;    // total length of the documents delivered so far
extern qv_ullong bytes_received;     // total bytes read from the input

// Puts every setting above back to its default.
void reset_pass_settings();

}  // namespace qv
