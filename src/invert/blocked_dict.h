// The blocked stem dictionary ".invf.dict.blocked", and lookups in it.
//
// The stems of ".invf.dict", still in `compare` order and front coded,
// packed into blocks of at most `block_size` bytes, each stem with its
// counts and the offset of its inverted list; a block index in front holds
// the first stem of every block. Integers are little-endian.
//
//   offset 0    magic 'Q','V','s',0
//          4    stem_dict_header, nine 32-bit fields (order below)
//         40    block index: per block, its first stem as a str255, then
//               the block's offset from blocks_start (4 bytes)
//               (with -F: zero bytes up to a multiple of block_size)
//   blocks_start  the blocks, back to back
//
// A block:
//   4   ordinal (from 0) of its first stem
//   4   length in bytes of the inverted list of its last stem
//   2   n, the stems in the block
//   2 * ceil(n / lookback)   offsets, from the start of the entries, of the
//       entries stored in full (entries 0, lookback, 2 lookback, ...)
//   the n entries, each:
//       1 p, bytes shared with the previous stem (0 when stored in full)
//       1 s, then s bytes: the stem from position p on
//       4 fcnt, 4 wcnt, 4 the offset of its list in ".invf"
//   (with -F: zero bytes up to block_size)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mapped_file.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"

namespace qv {

struct stem_dict_header {
  uint32_t lookback;
  uint32_t block_size;
  uint32_t num_blocks;
  uint32_t blocks_start;  // from the start of the file
  uint32_t index_chars;   // sum over the blocks of (first stem's length + 1)
  uint32_t num_of_docs;
  uint32_t static_num_of_docs;
  uint32_t num_of_words;
  uint32_t stem_method;
};

inline constexpr size_t STEM_DICT_HEADER_SIZE = 36;
inline constexpr size_t BLOCKED_DICT_HEADER_END = 4 + STEM_DICT_HEADER_SIZE;
inline constexpr size_t BLOCK_HEAD_SIZE = 10;         // ordinal, last list length, n
inline constexpr size_t BLOCK_ENTRY_FIXED_SIZE = 14;  // p, s, fcnt, wcnt, list offset
// The in-block offsets are 16 bits wide, and so is n.
inline constexpr uint32_t MAX_BLOCK_SIZE = 65536;

// What a lookup finds about a stem.
struct blocked_stem {
  uint32_t ordinal;      // position in the lexical order, from 0
  uint32_t fcnt;         // documents containing it
  uint32_t wcnt;         // occurrences
  uint32_t invf_offset;  // its list's byte offset in ".invf"
};

// An open blocked dictionary. The file is mapped (or, where it cannot be,
// read whole), and a lookup works on its bytes in place: it allocates
// nothing and takes no lock, so several threads may look up at once. Every
// length and offset of the file is checked before it is used: a damaged
// file is a fatal error naming it.
class BlockedDict {
 public:
  // Opens the file at `path` (fatal when it is missing, has the wrong
  // magic or a damaged header or index).
  explicit BlockedDict(const char* path);

  const stem_dict_header& header() const { return header_; }

  // Finds a stem given as a str255; false when it is not in the dictionary.
  bool lookup(const unsigned char* stem, blocked_stem* found) const;
  // The same for the stem's bytes (false for more than 255 bytes).
  bool lookup(std::string_view stem, blocked_stem* found) const;

 private:
  struct IndexEntry {
    const unsigned char* first;  // a str255 in the file's bytes
    uint32_t offset;             // from blocks_start
  };

  [[noreturn]] void damaged(const char* what) const;

  std::string path_;
  MappedFile map_;
  std::vector<unsigned char> read_;  // the file, where it could not be mapped
  const unsigned char* bytes_ = nullptr;
  uint64_t file_size_ = 0;
  stem_dict_header header_{};
  std::vector<IndexEntry> index_;
};

}  // namespace qv
