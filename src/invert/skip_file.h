// Skips and score bounds of the long inverted lists: ".invf.skips".
//
// A list of more than `block` postings is cut into blocks of `block`
// postings (the last one shorter). For each block the file gives where its
// first posting starts and what its postings allow a ranked query to score,
// so that a query can resume decoding at any block and pass over blocks
// whose documents cannot reach its top k, or that hold no document it asks
// about. Lists of `block` postings or fewer have no entry: they are read
// whole.
//
// All integers little-endian; floats 32-bit IEEE.
//
//   offset 0   magic 'Q','V','K',0
//          4   version        2 (1: entries without the BM25 fields)
//          8   block          postings per block
//         12   no_of_words    S of the inverted file the skips are of
//         16   num_of_docs    N of that file
//         20   no_of_ptrs     its postings
//         24   InvfLevel      its level
//         28   invf_bytes     64-bit: the length of its ".invf"
//         36   lists          L, the lists with blocks
//         40   blocks         their blocks, together
//         44   checksum       64-bit: skip_checksum of the bytes from 52 on
//         52   L list entries, by ascending ordinal, 16 bytes each:
//                ordinal       the stem's position in the lexical order
//                first_block   index of its first block below
//                bound         the largest f_dt / W_d of the list
//                max_freq      16-bit: the largest f_dt of the list
//                min_words     16-bit: the least L_d of its documents
//              then the blocks of every list in list order, 16 bytes each:
//                last_doc      the document of the block's last posting
//                bit_offset    where its first posting starts, in bits from
//                              the start of the list
//                bound         the largest f_dt / W_d of the block
//                max_freq      16-bit: the largest f_dt of the block
//                min_words     16-bit: the least L_d (src/invert/document_words.h)
//                              of the block's documents
//
// The list of stem k with f postings has ceil(f / block) blocks, from
// first_block on; block i resumes after document last_doc of block i - 1
// (0 for the first) with f - i * block postings left. A bound is rounded up
// from the double f_dt / W_d and covers every posting of its range; a
// document of length 0 (which no query ranks) adds nothing to it. When the
// collection has no document lengths (an inverted file of level 1) every
// bound is +infinity.
//
// A BM25 share grows with f_dt and falls with L_d whatever k1 >= 0 and
// 0 <= b <= 1 are, so the share of (max_freq, min_words) bounds every
// posting of its range for every such k1 and b. Both saturate: a max_freq
// of 65535 stands for any f_dt (no bound), a min_words of 65535 for 65535
// or more. Version 1 entries are 12 bytes, without these two fields; a
// reader gives them max_freq 65535 and min_words 0, which bound nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/le_io.h"
#include "src/collection/collection_files.h"
#include "src/invert/inverted_file.h"

namespace qv {

inline constexpr uint32_t SKIP_FILE_VERSION = 2;
inline constexpr size_t SKIP_HEADER_BYTES = 52;  // the magic included
inline constexpr size_t SKIP_ENTRY_BYTES = 16;
inline constexpr size_t SKIP_ENTRY_BYTES_V1 = 12;
// The saturated max_freq and min_words.
inline constexpr uint16_t SKIP_FREQ_ANY = 0xFFFF;
inline constexpr uint16_t SKIP_WORDS_MAX = 0xFFFF;
// Postings per block that the build writes. Measured on the corpora, blocks
// of 64 answered top-10 queries about 10% faster and AND queries about 15%,
// at a file of 16% of the inverted file instead of 7.5% (and 256 about 5%
// slower at 3%): size is where the collection leads, so 128.
inline constexpr uint32_t SKIP_BLOCK_POSTINGS = 128;
// The block sizes a reader takes.
inline constexpr uint32_t SKIP_MIN_BLOCK = 8;
inline constexpr uint32_t SKIP_MAX_BLOCK = 4096;

struct SkipBlock {
  uint32_t last_doc;
  uint32_t bit_offset;
  float bound;
  uint16_t max_freq;
  uint16_t min_words;
};

// The identity of the inverted file that skips belong to (and the other
// query sidecars: lengths, positions). In their headers it is 24 bytes:
// no_of_words, num_of_docs, no_of_ptrs and InvfLevel as 32 bits, then
// invf_bytes as 64.
struct SkipFileKey {
  uint32_t no_of_words;
  uint32_t num_of_docs;
  uint32_t no_of_ptrs;
  uint32_t InvfLevel;
  uint64_t invf_bytes;

  bool operator==(const SkipFileKey&) const = default;
  void write(le::Writer& out) const {
    out.u32(no_of_words).u32(num_of_docs).u32(no_of_ptrs).u32(InvfLevel).u64(invf_bytes);
  }
  static SkipFileKey read(le::Reader& in) {
    SkipFileKey key;
    key.no_of_words = in.u32();
    key.num_of_docs = in.u32();
    key.no_of_ptrs = in.u32();
    key.InvfLevel = in.u32();
    key.invf_bytes = in.u64();
    return key;
  }
};

// The blocks of one list.
struct ListSkips {
  const SkipBlock* blocks = nullptr;
  uint32_t count = 0;
  float bound = 0;  // the largest bound of its blocks
  uint16_t max_freq = SKIP_FREQ_ANY;  // the largest of its blocks
  uint16_t min_words = 0;             // the least of its blocks
};

// The checksum of the file's body: 64-bit words (the last one padded with
// zeros) mixed by multiplication.
uint64_t skip_checksum(const unsigned char* bytes, size_t n);

// `x` as a float no smaller than it.
float float_at_least(double x);

// The bound of one posting of document `doc` (from 1): its share f_dt / W_d
// rounded up; +infinity without lengths (level 1), 0 for a document of no
// length.
inline float posting_bound(const float* lengths, uint32_t doc, uint32_t freq) {
  if (!lengths) return std::numeric_limits<float>::infinity();
  const float length = lengths[doc - 1];
  if (!(length > 0.0f)) return 0.0f;
  return float_at_least(static_cast<double>(freq) / length);
}

// The contents of a skip file, checked as they are parsed: a file that is
// short or long, has another magic number, version or block size out of
// range, belongs to another inverted file than `key`, fails its checksum,
// or whose entries are out of order (ordinals, blocks of a list, last
// documents beyond N or not increasing, offsets not increasing, bounds
// negative or NaN) is a FatalExit naming `path`.
class SkipFile {
 public:
  SkipFile() = default;
  SkipFile(const unsigned char* bytes, size_t n, const SkipFileKey& key, const std::string& path);

  uint32_t block() const { return block_; }
  // Version 1 files have no BM25 bounds.
  uint32_t version() const { return version_; }

  // The blocks of the list of stem `ordinal`, which has `f` postings:
  // false for a list of `block` postings or fewer. A longer list without
  // an entry, or with another number of blocks than ceil(f / block), is a
  // FatalExit naming the file.
  bool find(uint32_t ordinal, uint32_t f, ListSkips* found) const;

 private:
  [[noreturn]] void damaged(const char* what) const;

  std::string path_;
  uint32_t version_ = SKIP_FILE_VERSION;
  uint32_t block_ = SKIP_BLOCK_POSTINGS;
  std::vector<uint32_t> ordinals_;
  std::vector<uint32_t> first_blocks_;  // L + 1 entries, the last the total
  std::vector<float> bounds_;
  std::vector<uint16_t> max_freqs_, min_words_;
  std::vector<SkipBlock> blocks_;
};

// The saturated forms of a block's largest f_dt and least L_d.
inline uint16_t saturated_freq(uint32_t f) { return f >= SKIP_FREQ_ANY ? SKIP_FREQ_ANY : static_cast<uint16_t>(f); }
inline uint16_t saturated_words(uint32_t w) { return w >= SKIP_WORDS_MAX ? SKIP_WORDS_MAX : static_cast<uint16_t>(w); }

// Reads the lists of the collection "<dir>/<name>" (its ".invf.dict",
// ".invf" and, where there is one, ".text.idx.wgt") and returns the bytes
// of its skip file with blocks of `block` postings, of `version`. `words`
// are the documents' L_d, counted from the lists when null. Empty when
// some list is too long for 32-bit bit offsets: such a collection has no
// skip file. Fatal, naming the file, when an input is missing or damaged.
std::vector<unsigned char> make_skip_file(const std::string& dir, const std::string& name,
                                          uint32_t block = SKIP_BLOCK_POSTINGS,
                                          const std::vector<uint32_t>* words = nullptr,
                                          uint32_t version = SKIP_FILE_VERSION);

// Writes `bytes` to `path` and flushes them to disk. Fatal, naming the
// file, when it cannot be written.
void write_synced_file(const std::string& path, const std::vector<unsigned char>& bytes);

}  // namespace qv
