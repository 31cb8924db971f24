// Writing the blocked stem dictionary ".invf.dict.blocked" (layout in
// src/invert/blocked_dict.h).
//
// One pass over ".invf.dict" and ".invf.idx": the stems are packed into
// blocks. The block index goes straight to the output as each block closes;
// the blocks gather in a scratch file and are appended after the index at
// the end, once its size is known.
#pragma once

#include <cstdint>

namespace qv {

struct BlockedDictOptions {
  uint32_t block_size = 4096;  // 1 to MAX_BLOCK_SIZE bytes
  bool fixed = false;          // every block padded to block_size (-F)
};

// Writes "<basepath>/<name>.invf.dict.blocked" and returns the number of
// blocks. Fatal, naming the file, when a file cannot be read or written or
// is damaged.
uint32_t write_blocked_dict(const char* name, const BlockedDictOptions& options);

}  // namespace qv
