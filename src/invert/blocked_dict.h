// The blocked stem dictionary ".invf.dict.blocked", and lookups and walks in it.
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

#include "lib/le_io.h"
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

  // The stems from a given one on, in the dictionary's order: a binary
  // search over the blocks and then over the stems stored in full finds
  // where to start, and the walk goes on through the blocks behind. Its
  // state is its own, so it allocates nothing and takes no lock.
  class Walk {
   public:
    // Before the first stem not before `from` (a str255).
    Walk(const BlockedDict& dict, const unsigned char* from);
    // The next stem (a str255, valid until the next call) and its entry;
    // false after the last.
    bool next(const unsigned char** stem, blocked_stem* found);

   private:
    bool open(size_t block);  // at the block's first entry; false past the last
    bool advance();           // into current_ and entry_at_; false past the last
    const BlockedDict& dict_;
    size_t block_ = 0;
    uint32_t first_ordinal_ = 0;
    uint32_t entry_ = 0;  // within the block, that of the next entry
    uint32_t count_ = 0;  // the block's entries
    const unsigned char* at_ = nullptr;  // the next entry's bytes
    const unsigned char* end_ = nullptr;
    bool pending_ = false;  // current_ is the first stem, not yet handed out
    blocked_stem entry_at_{};
    unsigned char current_[256] = {};
  };

 private:
  struct IndexEntry {
    const unsigned char* first;  // a str255 in the file's bytes
    uint32_t offset;             // from blocks_start
  };

  // A block's head, read and checked.
  struct Block {
    uint32_t first_ordinal;
    uint32_t n;     // its stems
    uint32_t full;  // of them stored in full
    const unsigned char* offsets;  // `full` 16-bit in-block offsets
    const unsigned char* entries;
    size_t entries_size;
  };

  [[noreturn]] void damaged(const char* what) const;
  Block block(size_t k) const;
  // The last block whose first stem is not after `stem`; none (the number
  // of blocks) when every block's first stem is.
  size_t block_of(const unsigned char* stem) const;
  // The offset in the block's entries of the j-th stem stored in full, and
  // its bytes.
  size_t full_stem(const Block& b, uint32_t j, std::string_view* text) const;
  // The last stem stored in full that is not after `stem` (or the first),
  // as its number among those stored in full.
  uint32_t full_stem_of(const Block& b, const unsigned char* stem) const;
  // Reads the entry at e into the running stem `current` (a str255 of the
  // entry before it); false when it is damaged.
  static bool read_entry(le::Reader& e, unsigned char* current, uint32_t* fcnt, uint32_t* wcnt,
                         uint32_t* invf_offset);

  std::string path_;
  MappedFile map_;
  std::vector<unsigned char> read_;  // the file, where it could not be mapped
  const unsigned char* bytes_ = nullptr;
  uint64_t file_size_ = 0;
  stem_dict_header header_{};
  std::vector<IndexEntry> index_;
};

}  // namespace qv
