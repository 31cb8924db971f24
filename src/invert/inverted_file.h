// The inverted index of a collection: ".invf", ".invf.idx" and, at level 3,
// ".invf.paragraph".
//
// Stems are numbered by their ordinal k (from 0), their position in the
// lexical order of ".invf.dict"; N is the dictionary's num_of_docs (the
// documents of the inverted file, paragraphs at level 3), and stem k has
// document count f (fcnt) and occurrence count F (wcnt). Integers are
// 32-bit little-endian; bits are most significant first within a byte.
//
// ".invf", magic 'Q','V','I',0:
//
//   offset 0    magic
//          4    invf_file_header, twenty 32-bit fields (80 bytes):
//                 no_of_words   S, the number of lists
//                 no_of_ptrs    postings in the file, the sum of every f
//                 skip_mode     0, lists without skip information
//                 params        16 words, all 0
//                 InvfLevel     1, 2 or 3
//         84    the S lists in ordinal order, each from a byte boundary,
//               with no gap between one list and the next.
//
//   The list of a stem holds its f postings in increasing document order:
//     gap     bblock code with b = BIO_Bblock_Init(N, f); the first gap is
//             the document number itself, each later one the difference
//             from the previous document (at least 1);
//     f_dt    levels 2 and 3 only: the stem's occurrences in the document,
//             gamma code.
//   The last byte of a list is padded with 0 bits.
//
// ".invf.idx", magic 'Q','V','i',0: S + 1 offsets. Entry k is the byte
//   offset in ".invf" (magic included) of list k; entry S is the length of
//   ".invf". The first entry is therefore 84, and list k occupies bytes
//   [entry k, entry k + 1).
//
// ".invf.paragraph", magic 'Q','V','P',0 (level 3 only): for each source
//   document in order, the number of paragraphs it gave the inverted file
//   (text up to and including a byte 0x03, and a non-empty rest; an empty
//   document gives 0).
//
// Offsets of the list index are 32-bit, so ".invf" never exceeds
// 4,294,967,295 bytes; the inversion refuses a collection that would.
//
// Readers of these files never go past the bytes they were given: a file
// that is short, or whose codes do not add up, is a fatal error naming it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "src/collection/collection_files.h"
#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "lib/xmalloc.h"

namespace qv {


inline constexpr size_t INVF_PARAMS = 16;
inline constexpr size_t INVF_FILE_HEADER_BYTES = 80;
// The first list's offset: the magic and the header.
inline constexpr uint32_t INVF_LISTS_OFFSET = 84;
// The largest length ".invf" may have: the list index holds 32-bit offsets.
inline constexpr uint64_t INVF_MAX_BYTES = UINT32_MAX;

struct invf_file_header {
  uint32_t no_of_words;  // S
  uint32_t no_of_ptrs;   // postings, the sum of the stems' f
  uint32_t skip_mode;    // 0
  uint32_t params[INVF_PARAMS];
  uint32_t InvfLevel;    // 1, 2 or 3
};

// Writes the 80 header bytes at the current position; false when the
// stream refused some.
bool write_invf_file_header(FILE* f, const invf_file_header& h);

// Reads the 80 header bytes from the current position (just after the
// magic). A short read, a level other than 1 to 3 or a skip mode other than
// 0 is a fatal error naming `path`.
void read_invf_file_header(FILE* f, const char* path, invf_file_header* h);

// Reads the S + 1 offsets of an open ".invf.idx" (positioned after the
// magic) into `offsets`. Fatal, naming `path`, when the file holds another
// number of entries, the first is not 84, an entry is smaller than the one
// before it, or (when `invf_bytes` is given) the last is not that length.
void read_invf_index(FILE* f, const char* path, uint32_t S, XBuffer<uint32_t>* offsets,
                     int64_t invf_bytes = -1);

// The bblock parameter of a list, BIO_Bblock_Init(N, f), once 1 <= f <= N
// and N fits the parameter's signed arithmetic; otherwise a fatal error
// naming `path`.
uint32_t invf_list_param(uint32_t N, uint32_t f, const char* path);

// Reads bytes [begin, end) of an open ".invf" into `bytes` (resized to
// them); a short read is a fatal error naming `path`.
void read_invf_list_bytes(FILE* f, const char* path, uint32_t begin, uint32_t end,
                          XBuffer<unsigned char>* bytes);

// Decodes one stem's list from its bytes (entry k to entry k + 1 of the
// index) with the library's bblock and gamma decoders. The bytes and `path`
// must outlive the reader.
class InvfListReader {
 public:
  InvfListReader(const unsigned char* list, size_t bytes, uint32_t N, uint32_t f, uint32_t level,
                 const char* path);

  // The next posting: its document number and the stem's occurrences in it
  // (1 at level 1, whose lists hold no counts). False once the f postings
  // have been read; the list must end there (only its padding bits left).
  // Inlined wherever lists are decoded: the call would cost more than the
  // posting.
  [[gnu::always_inline]] bool next(uint32_t* doc, uint32_t* freq) {
    if (left_ == 0) {
      if (!checked_end_) check_end();
      return false;
    }
    // A quotient above N is damage, and would let the gap wrap round.
    const uint64_t gap = bblock_decode_checked(
        bits_, bound_,
        [this](uint64_t q) {
          if (q > N_) [[unlikely]] corrupt("a document number beyond the collection");
        },
        nullptr);
    if (gap > N_ - doc_) [[unlikely]] corrupt("a document number beyond the collection");
    doc_ += static_cast<uint32_t>(gap);
    *doc = doc_;
    uint32_t count = 1;
    if (counts_) {
      count = gamma_decode_checked(
          bits_,
          [this](uint64_t zeros) {
            if (zeros > 31) [[unlikely]] corrupt("an impossible count");
          },
          nullptr);
    }
    *freq = count;
    left_--;
    return true;
  }

  uint32_t postings_left() const { return left_; }

  // Bits of the list read so far.
  uint64_t bit_position() const { return bits_.tell(list_); }

  // Continues at `bit_offset` into the list, where a posting begins that
  // follows document `doc_before` (0 for the first), with `postings_left`
  // postings from there to the end of the list. An offset beyond the list
  // or more postings than it has is a fatal error naming the file.
  void resume(uint64_t bit_offset, uint32_t doc_before, uint32_t postings_left);

  // For bytes that may run on past the list, into the lists after it (its
  // end is not known): next() then stops at the f-th posting without
  // asking that only padding follows.
  void allow_bytes_after() { checked_end_ = true; }

 private:
  // Codes that run past the list's bytes.
  struct ListEnd {
    const char* path;
    [[noreturn, gnu::cold]] void at_end(const char* file, int line) const;
  };

  void check_end();
  [[noreturn, gnu::cold]] void corrupt(const char* what) const;

  const unsigned char* list_;
  size_t bytes_;
  uint32_t f_;
  MemBitCursor<ListEnd> bits_;
  BinaryBound bound_;
  uint32_t N_;
  uint32_t left_;
  uint32_t doc_ = 0;
  bool counts_;
  bool checked_end_ = false;
  const char* path_;
};

}  // namespace qv
