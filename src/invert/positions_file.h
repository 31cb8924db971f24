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
//          4   version        1
//          8   no_of_words    S of the inverted file the positions are of
//         12   num_of_docs    N of that file
//         16   no_of_ptrs     its postings
//         20   InvfLevel      its level
//         24   invf_bytes     64-bit: the length of its ".invf"
//         32   list_bytes     64-bit: D, the bytes of the position lists
//         40   checksum       64-bit: skip_checksum of the bytes from 48 on
//         48   the S position lists in ordinal order, D bytes together, each
//              from a byte boundary and padded with 0 bits to the next. The
//              list of a stem holds, for each posting of its inverted list:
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
// list is found at once; nothing else is kept in memory.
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

inline constexpr uint32_t POSITIONS_FILE_VERSION = 1;
inline constexpr size_t POSITIONS_HEADER_BYTES = 48;  // the magic included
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
// the order of its inverted list; over bytes that may be damaged: a code
// that runs past the list, is too long, or a position beyond 32 bits is a
// FatalExit naming the file.
class PositionListReader {
 public:
  PositionListReader(const unsigned char* bytes, size_t n, uint32_t level, const char* path)
      : bits_(bytes, n, PositionsEnd{path}), level_(level), path_(path) {}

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

  // A reader over the positions of stem `ordinal` (< S).
  PositionListReader list(uint32_t ordinal) const;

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
