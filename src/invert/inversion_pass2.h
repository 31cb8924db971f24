// The pass "ivf.pass2" (-I2): the inversion proper.
//
// Runs in the second driver run, over the same documents as "ivf.pass1",
// once ".invf.dict", ".invf.chunk", ".invf.chunk.trans"
// (src/invert/stem_dict_format.h, src/invert/chunk_format.h) and
// ".invf.dict.hash" exist, and writes ".invf", ".invf.idx" and, at level 3,
// ".invf.paragraph" (src/invert/inverted_file.h); with -W also ".weight".
//
// Each chunk of documents that the first pass fixed is inverted in one
// memory buffer, where every stem of the chunk owns a region sized from the
// first pass's counts. Finished chunks wait in a temporary file, up to
// `ChunkLimit` of them, and are then merged with the current one into the
// working inverted file, where every stem's list has a place reserved from
// the start. At the end the lists are moved together behind the header and
// the list index is written. A build of more than one thread merges each
// chunk as it ends, on a thread of its own, while the next one fills a
// second buffer; the lists, and so the files, are the same.
//
// The second run must read the documents of the first at the same level;
// a document that disagrees with the first pass's counts is a fatal error,
// never a damaged index.
#pragma once

#include <cstddef>

#include "src/collection/batch_work.h"

namespace qv {

int init_ivf_2(const char* file_name);
int process_ivf_2(const unsigned char* s_in, size_t l_in);
int done_ivf_2(const char* FileName);
// Frees everything the pass holds and closes its files (the temporary ones
// are already gone from the directory); may be called at any time.
void release_ivf_2();
// The pass in two halves (src/collection/batch_work.h): the fronts find the
// stems' ordinals, the back posts them.
extern const BatchOps ivf_2_batch;

}  // namespace qv
