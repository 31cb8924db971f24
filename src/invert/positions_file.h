// Word positions for phrases: ".invf.positions".
//
// For every stem (by ordinal) and every posting of its inverted list, in
// document order, the positions in that document of the index words whose
// stem it is. Index words are counted from 0 in each document of the
// inverted file (each paragraph at level 3): exactly the words that give a
// stem under the collection's word rule and stemming, the words the
// inversion passes count.
//
// All integers little-endian; codes are the library's (lib/bitio_gen.h),
// most significant bit first within a byte.
//
//   offset 0   magic 'Q','V','O',0
//          4   version        2
//          8   no_of_words    S of the inverted file the positions are of
//         12   num_of_docs    N of that file
//         16   no_of_ptrs     its postings
//         20   InvfLevel      its level
//         24   invf_bytes     64-bit: the length of its ".invf"
//         32   list_bytes     64-bit: D, the bytes of the position lists
//         40   checksum       64-bit: skip_checksum of the bytes from 48 on
//         48   the S position lists in ordinal order, D bytes together, each
//              from a byte boundary and padded with 0 bits to the next. The
//              list of a stem of f postings is, when f is more than
//              POSITIONS_BLOCK_POSTINGS (B = ceil(f / POSITIONS_BLOCK_POSTINGS)
//              blocks of that many postings, the last shorter):
//                width         gamma of w, the bits of each start (1-40)
//                starts        B - 1 values of w bits: where the first
//                              posting of blocks 1 .. B-1 begins, in bits
//                              from the first of the postings below
//                              then 0 bits to the next byte boundary;
//              and then (shorter lists have only this), for each posting
//              of its inverted list:
//                count         level 1 only: gamma of the posting's
//                              positions (levels 2 and 3 take f_dt from the
//                              inverted list instead)
//                first         gamma of the first position + 1
//                gaps          gamma of each later position minus the one
//                              before it (at least 1)
//     48 + D   the byte length of each list, in ordinal order: gamma of
//              length + 1, padded with 0 bits to the file's last byte.
//
// The lengths are read into offsets once, when the file is opened, so a
// list is found at once; a block's start is read only when a reader leaps
// to it, so the positions of a posting are reached past at most
// POSITIONS_BLOCK_POSTINGS - 1 others. Nothing else is kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "src/collection/collection_files.h"
#include "src/invert/skip_file.h"

namespace qv {

inline constexpr uint32_t POSITIONS_FILE_VERSION = 2;
// The widest start of a block that a reader takes: list bytes stay below
// 2^32, so their bit offsets below 2^35.
inline constexpr uint32_t POSITIONS_MAX_START_BITS = 40;
inline constexpr size_t POSITIONS_HEADER_BYTES = 48;  // the magic included
// Postings of a block of positions, the unit a reader leaps by. A skip
// block (SKIP_BLOCK_POSTINGS) is a whole number of them, so the list
// decoded from a skip block's start holds the f_dt of every posting from
// the start of a block of positions on; and a quarter of a skip block
// leaves at most 31 postings' positions to pass over, where passing over
// 127 cost more than decoding the list.
inline constexpr uint32_t POSITIONS_BLOCK_POSTINGS = 32;
static_assert(SKIP_BLOCK_POSTINGS % POSITIONS_BLOCK_POSTINGS == 0);
// The coded positions a build holds in memory at once: past it, it makes
// one more pass over the documents for the stems it had to let go.
inline constexpr size_t POSITIONS_MEMORY_BUDGET = size_t{256} << 20;

// What a list reader does at the end of its bytes: a FatalExit naming the
// file.
struct PositionsEnd {
  const char* path;
  [[noreturn]] void at_end(const char* file, int line) const;
};

// The positions of one stem's postings, one posting after the other, in
// the order of its inverted list, with leaps to the first posting of any
// block; over bytes that may be damaged: a code that runs past the list, is
// too long, a position beyond 32 bits or a block start beyond the list is a
// FatalExit naming the file.
class PositionListReader {
 public:
  // The postings' positions are `n` bytes at `bytes`; `blocks` blocks begin
  // at the `width`-bit starts from bit `starts_bit` of `starts` (none for
  // a list of one block).
  PositionListReader(const unsigned char* bytes, size_t n, uint32_t level, const char* path,
                     const unsigned char* starts = nullptr, uint64_t starts_bit = 0, uint32_t width = 0,
                     uint32_t blocks = 1)
      : bits_(bytes, n, PositionsEnd{path}), level_(level), path_(path), bytes_(bytes), n_(n),
        starts_(starts), starts_bit_(starts_bit), width_(width), blocks_(blocks) {}

  // The positions of the next posting, whose count in the inverted list is
  // `f_dt` (level 1 reads its own), into out[0..count); returns the count.
  // `out` is grown when too short.
  uint32_t next(uint32_t f_dt, std::vector<uint32_t>* out) {
    const uint32_t count = posting_count(f_dt);
    if (out->size() < count) out->resize(count);
    uint32_t* positions = out->data();
    uint64_t at = uint64_t{gamma()} - 1;
    positions[0] = static_cast<uint32_t>(at);
    for (uint32_t i = 1; i < count; i++) {
      at += gamma();
      if (at > UINT32_MAX) damaged("holds a position beyond 32 bits");
      positions[i] = static_cast<uint32_t>(at);
    }
    return count;
  }

  // Passes over the positions of the next posting.
  void skip(uint32_t f_dt) {
    const uint32_t count = posting_count(f_dt);
    for (uint32_t i = 0; i < count; i++) gamma();
  }

  // The blocks of POSITIONS_BLOCK_POSTINGS postings the reader can leap to.
  uint32_t blocks() const { return blocks_; }

  // Moves to the first posting of block `block` (< blocks()).
  void seek_block(uint32_t block) {
    uint64_t start = 0;
    if (block > 0) {
      if (block >= blocks_) damaged("is asked for a block it does not have");
      const uint64_t at = starts_bit_ + uint64_t{block - 1} * width_;
      MemBitCursor<PositionsEnd> entry(starts_ + at / 8, static_cast<size_t>(bytes_ - starts_ - at / 8),
                                       PositionsEnd{path_});
      entry.get_bits(static_cast<unsigned>(at % 8));
      start = entry.get_bits(width_);
      if (start >= uint64_t{n_} * 8) damaged("has a block start beyond its list");
    }
    bits_ = MemBitCursor<PositionsEnd>(bytes_ + start / 8, n_ - static_cast<size_t>(start / 8), PositionsEnd{path_});
    bits_.get_bits(static_cast<unsigned>(start % 8));
  }

  // Bits left in the list's bytes: under 8 once a whole list is read.
  uint64_t bits_left() const { return bits_.bits_left(); }

 private:
  // Every position takes a bit at least: a count beyond the bits left is
  // refused before anything is made for it.
  uint32_t posting_count(uint32_t f_dt) {
    const uint32_t count = level_ >= 2 ? f_dt : gamma();
    if (count == 0) damaged("is asked for a posting of no occurrences");
    if (count > bits_.bits_left()) damaged("ends inside a list of positions");
    return count;
  }
  uint32_t gamma() {
    return gamma_decode_checked(
        bits_, [this](uint64_t zeros) {
          if (zeros > 31) damaged("holds a code too long for 32 bits");
        },
        nullptr);
  }
  [[noreturn]] void damaged(const char* what) const;

  MemBitCursor<PositionsEnd> bits_;
  uint32_t level_;
  const char* path_;
  const unsigned char* bytes_;  // the postings' positions, n_ of them
  size_t n_;
  const unsigned char* starts_;  // the list's first byte, where its table is
  uint64_t starts_bit_;
  uint32_t width_;
  uint32_t blocks_;
};

// The contents of a positions file, checked as they are parsed: a file
// that is short, has another magic number or version, belongs to another
// inverted file than `key`, fails its checksum, or whose lengths do not
// add up to its lists is a FatalExit naming `path`. The bytes must outlive
// it.
class PositionsFile {
 public:
  PositionsFile() = default;
  PositionsFile(const unsigned char* bytes, size_t n, const SkipFileKey& key, const std::string& path);

  // A reader over the positions of stem `ordinal` (< S), whose inverted
  // list has `postings` postings; a table of block starts that does not
  // fit in the list is a FatalExit naming the file.
  PositionListReader list(uint32_t ordinal, uint32_t postings) const;

  uint32_t level() const { return level_; }
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void damaged(const char* what) const;

  std::string path_;
  const unsigned char* lists_ = nullptr;
  uint32_t level_ = 0;
  std::vector<uint64_t> offsets_;  // S + 1, from lists_; the last is D
};

// Reads the collection "<dir>/<name>" (its ".text" and the files that
// decode it, ".invf.dict", ".invf", ".chartab" and ".wordrule") and writes
// "<dir>/<name>.invf.positions": into a build's staging area, before
// publication. `threads` threads decode the documents and find their
// stems; the file is the same for every number. At most `budget` bytes of
// coded positions are held at once; the documents are read once more for
// each range of stems that did not fit. Fatal, naming the file, when an
// input is missing or damaged, or when the words of the text do not give
// the counts of the dictionary.
void write_positions_file(const std::string& dir, const std::string& name, unsigned threads = 1,
                          size_t budget = POSITIONS_MEMORY_BUDGET);

}  // namespace qv
