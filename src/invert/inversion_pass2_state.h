// The state of the pass "ivf.pass2" (src/invert/inversion_pass2.h), shared by
// its parts: the documents and the pass's entries (inversion_pass2.cpp), its
// files (inversion_pass2_files.cpp), the chunks and their merge
// (inversion_pass2_merge.cpp), and the final placement of the lists
// (inversion_pass2_placement.cpp).
//
// Files of this pass besides its inputs and outputs, all in the collection
// directory and all removed from it as soon as they are open:
//
//   invf state    ".invf.state.<pid>": for each stem k, at byte 20 k, its
//                 merge state: Disk_Ptr (8 bytes, the bit of the working
//                 file where its list goes on), Disk_Last (8 bytes, the
//                 last document written to the list), Disk_B (4 bytes, its
//                 bblock parameter), little-endian.
//   chunk state   ".chunk.state.<pid>": a random-access bit file with, for
//                 each waiting chunk and each stem in ordinal order,
//                 gamma(d + 1), d being the chunk's documents holding the
//                 stem, and when d > 0 delta(o - o' + 1), o being the bit
//                 offset of the stem's region in the chunk and o' that of
//                 the previous stem with d > 0 (0 at first).
//   chunks        ".chunks.<pid>": the buffers of the chunks waiting on
//                 disk, back to back.
//
// In the chunk buffer a stem's region holds, for each document of the
// chunk that contains it: the gap from its previous document (from the
// documents before the chunk for the first) in the bblock code with the
// chunk's power-of-two parameter 2^lg_bs, then at levels 2 and 3 its count
// in the document in unary. The working file ".invf" holds list k from the
// reserved bit R(k): R(0) = 1632, and R(k + 1) is R(k) plus a bound on list
// k's length, rounded up to a byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_random.h"
#include "lib/bitio_m_stdio.h"
#include "lib/le_io.h"
#include "lib/messages.h"
#include "lib/perf_hash.h"
#include "lib/xmalloc.h"
#include "src/collection/build_settings.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"
#include "src/collection/word_table.h"
#include "src/invert/inversion_pass1.h"
#include "src/invert/inverted_file.h"
#include "src/invert/stem_dict.h"

namespace qv::ivf_pass2 {


constexpr uint32_t RANDOM_BLOCK_BYTES = 8192;
constexpr uint32_t CACHE_RECORDS = 1024;
constexpr size_t STATE_RECORD_BYTES = 20;
constexpr qv_ullong FIRST_LIST_BIT = 1632;  // byte 204 of the working file
constexpr size_t WORD_LIST_START = 1024;
constexpr size_t COPY_BYTES = 64 * 1024;
// Bit offsets within a chunk are 32-bit (the region pointers, and the delta
// codes of the chunk state), so a chunk holds at most this many bytes.
constexpr uint32_t MAX_CHUNK_BYTES = UINT32_MAX / 8;
constexpr size_t INITIAL_CHUNK_TABLE = 4096;


// A stem during the current chunk. Its region holds exactly the postings
// and occurrences that the first pass counted, which are counted down as
// they come: with gaps that sum to at most the chunk's documents, the
// codes then never pass the region's bound.
struct word_rec {
  uint32_t ptr;   // at chunk start its region's size in bits, then the bit for its next code
  uint32_t last;  // the last document of the chunk holding it, or the documents before the chunk
  uint32_t left;         // documents of the chunk holding it, still to come
  uint32_t occurrences;  // its occurrences in the chunk, still to come
};

// A stem of the dictionary in the lookup table: its ordinal, and where the
// stem lies in the text of long stems when it is longer than 15 bytes
// (the slot holds the rest).
struct stem_entry {
  uint32_t ordinal;
  uint32_t long_text;
};

inline constexpr uint32_t NO_ORDINAL = UINT32_MAX;

struct invf_state_rec {
  qv_ullong Disk_Ptr;
  qv_ullong Disk_Last;
  uint32_t Disk_B;
};

// A chunk waiting to be merged.
struct chunk {
  uint32_t start_doc;    // documents before the chunk
  qv_ullong params_pos;  // bit of its description in the chunk-state file
  qv_ullong disk_pos;    // bit of its buffer in the chunks file, when it went there
  uint32_t N;            // its documents
};

// A random-access bit file whose block goes back to the allocator whatever
// way the pass ends; finish() writes the block back first.
struct RandomBits {
  random_bitio_state s{};
  RandomBits() = default;
  RandomBits(const RandomBits&) = delete;
  RandomBits& operator=(const RandomBits&) = delete;
  ~RandomBits() { drop(); }
  void start(FILE* f, const std::string& path) {
    BIO_Random_Start(f, RANDOM_BLOCK_BYTES, &s);
    s.name = path.c_str();
  }
  void finish() {
    if (s.Buf) BIO_Random_Done(&s);
  }
  void drop() {
    if (s.Buf) Xfree(s.Buf);
    s.Buf = nullptr;
  }
};

// A group of chunks merged on a thread of its own; what it throws is
// thrown again by wait() on the thread that waits for it.
class BackgroundMerge {
 public:
  BackgroundMerge() = default;
  BackgroundMerge(const BackgroundMerge&) = delete;
  BackgroundMerge& operator=(const BackgroundMerge&) = delete;
  ~BackgroundMerge() {
    if (thread_.joinable()) thread_.join();
  }
  // False, with nothing started, when no thread can be had.
  template <typename Work>
  bool start(Work work) {
    try {
      thread_ = std::thread([this, work] {
        try {
          work();
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Whether a merge was started and not yet waited for.
  bool pending() const { return thread_.joinable(); }
  void wait() {
    if (!thread_.joinable()) return;
    thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

// A collection file read as bits in order; its running out of bytes is a
// fatal error naming the file.
struct TruncatedFile {
  const char* path;
  [[noreturn, gnu::cold]] void at_end(const char*, int) const {
    FatalError(1, "\"%s\" is truncated", path);
  }
};
using InputBits = StdioBitCursor<TruncatedFile>;

struct Paths {
  std::string dict, hash, chunk, trans, invf, idx, paragraph, weight;
  std::string invf_state, chunk_state, chunks;
};

struct Counters {
  uint32_t callnum;         // documents so far; the current document's number
  uint32_t no_of_ptrs;      // (document, stem) pairs
  uint32_t docs_left;       // documents still to come in the current chunk
  uint32_t next_docs_left;  // documents of the next chunk; 0 after the last
  uint32_t local_N;         // documents of the current chunk
  uint32_t BufToUse;        // the current chunk's bytes
  uint32_t chunks_read;     // chunks waiting, the current one included
  uint32_t disk_chunks;     // chunks in the chunks file
  qv_ullong Disk_pos;       // byte of the next chunk in the chunks file
  uint32_t MemInUse, MaxMemInUse;
  qv_ullong totalDbytes, totalHbytes;
};

// ---- failures ---------------------------------------------------------------------

[[noreturn, gnu::cold]] void documents_differ();
[[noreturn, gnu::cold]] void corrupt(const std::string& path, const char* what);
[[noreturn, gnu::cold]] void write_failed(const std::string& path);

// The window of 1024 state records over the invf-state file. get(pos)
// writes the previous record back into the window, moves the window when
// pos lies outside it, and hands out a copy the caller may change until the
// next call. Each phase asks for the records in increasing order.
class StateCache {
 public:
  bool start(uint32_t records) {
    records_ = records;
    loaded_ = false;
    current_ = -1;
    return window_.allocate(CACHE_RECORDS * STATE_RECORD_BYTES);
  }
  void attach(FILE* f, const std::string* path) {
    f_ = f;
    path_ = path;
  }
  void release() { window_.release(); }

  invf_state_rec& get(uint32_t pos) {
    if (current_ >= 0) put(static_cast<uint32_t>(current_) - first_, copy_);
    if (!loaded_ || pos < first_ || pos - first_ >= CACHE_RECORDS) {
      if (loaded_) write_window();
      read_window(pos);
    }
    const unsigned char* p = window_.get() + size_t{pos - first_} * STATE_RECORD_BYTES;
    copy_ = {le::get_u64(p), le::get_u64(p + 8), le::get_u32(p + 16)};
    current_ = pos;
    return copy_;
  }

 private:
  void put(uint32_t slot, const invf_state_rec& r) {
    unsigned char* p = window_.get() + size_t{slot} * STATE_RECORD_BYTES;
    le::put_u64(p, r.Disk_Ptr);
    le::put_u64(p + 8, r.Disk_Last);
    le::put_u32(p + 16, r.Disk_B);
  }
  size_t window_records() const { return std::min<size_t>(CACHE_RECORDS, records_ - first_); }
  void write_window() {
    size_t n = window_records() * STATE_RECORD_BYTES;
    if (fseeko(f_, static_cast<off_t>(first_) * STATE_RECORD_BYTES, SEEK_SET) != 0 ||
        std::fwrite(window_.get(), 1, n, f_) != n)
      write_failed(*path_);
  }
  void read_window(uint32_t pos) {
    first_ = pos;
    loaded_ = true;
    size_t n = window_records() * STATE_RECORD_BYTES;
    // The seek flushes the window written last: a failure there, or an
    // error flag, may be a lost write, never records to read as zeros.
    if (fseeko(f_, static_cast<off_t>(pos) * STATE_RECORD_BYTES, SEEK_SET) != 0)
      write_failed(*path_);
    size_t got = std::fread(window_.get(), 1, n, f_);
    if (std::ferror(f_)) FatalSystemError(1, system_error_number(), *path_, "Unable to read \"%s\"", path_->c_str());
    // Records never written yet read as zeros.
    std::memset(window_.get() + got, 0, n - got);
  }

  FILE* f_ = nullptr;
  const std::string* path_ = nullptr;
  XBuffer<unsigned char> window_;
  uint32_t records_ = 0;
  uint32_t first_ = 0;
  bool loaded_ = false;
  int64_t current_ = -1;
  invf_state_rec copy_{};
};

// Occurrence index to ordinal, decoded from ".invf.chunk.trans" in order;
// asking for an index below those decoded starts again from the front.
class TransReader {
 public:
  void attach(FILE* f, const std::string* path, uint32_t S) {
    f_ = f;
    path_ = path;
    S_ = S;
    decoded_ = 0;
    started_ = false;
  }
  uint32_t occur_to_lexical(uint32_t occ) {
    if (!started_ || occ < decoded_) restart();
    while (decoded_ <= occ) {
      uint32_t x = binary_decode(bits_, S_ + 1, nullptr);
      if (x > S_)
        FatalError(1, "\"%s\" maps a stem to ordinal %u of %u", path_->c_str(), x - 1, S_);
      ordinal_ = x - 1;
      decoded_++;
    }
    return ordinal_;
  }

 private:
  void restart() {
    if (fseeko(f_, INVF_CHUNK_TRANS_BITS_OFFSET, SEEK_SET) != 0)
      FatalError(1, "\"%s\" is truncated", path_->c_str());
    bits_ = InputBits(f_, TruncatedFile{path_->c_str()});
    decoded_ = 0;
    started_ = true;
  }

  FILE* f_ = nullptr;
  const std::string* path_ = nullptr;
  InputBits bits_{nullptr, TruncatedFile{""}};
  uint32_t S_ = 0;
  uint32_t decoded_ = 0;
  uint32_t ordinal_ = 0;
  bool started_ = false;
};

// Everything the pass holds from init to done. Members are destroyed in
// reverse order, so the bit files' blocks go before the streams close.
struct IvfPass2 {
  Paths path;
  FilePtr dict_file, hash_file, chunk_file, trans_file;
  FilePtr invf, invf_in, invf_out, idx, paragraph, weight;
  FilePtr invf_state, chunk_state, chunks;

  uint32_t S = 0, N = 0;
  int method = 0;
  uint32_t max_buffer_len = 0;
  bool counts = false;  // levels 2 and 3 keep in-document counts
  PerfHashPtr phd;
  // Stem to ordinal. The perfect hash gives the same ordinals for the
  // dictionary's stems, but costs three table reads per byte and three
  // scattered reads of its vertex values; this table costs one probe, and
  // it also tells a stem that is not in the dictionary.
  InlineWordTable<stem_entry> stems;
  XBuffer<unsigned char> long_stems;  // str255s of the stems above 15 bytes
  // Word to ordinal (NO_ORDINAL for a word whose stem is not indexed), for
  // the stemming methods whose stems cost the stemmer: words of at most 15
  // bytes as they stand in the text, each stemmed and looked up once.
  InlineWordTable<uint32_t> by_word;
  size_t long_stems_used = 0;

  InputBits chunk_bits{nullptr, TruncatedFile{""}};
  TransReader trans;
  StateCache cache;
  RandomBits invf_bits;         // the working file's writer
  RandomBits chunk_state_bits;  // the chunk-state writer

  XBuffer<word_rec> words;
  XBuffer<uint8_t> lg_bs;
  XBuffer<float> idf;
  XBuffer<uint32_t> word_list;
  XBuffer<chunk> chunk_table;
  XBuffer<uint8_t> MemoryBuffer;
  size_t MemBufSize = 0;
  Counters c{};

  // With several threads, a group of chunks is merged on a thread of its
  // own while the next chunks are inverted: those go to a second buffer,
  // chunk table and pair of chunk files, which trade places with the ones
  // above whenever a merge starts. The merge alone uses the working file's
  // writer and the state records until it is waited for, which happens
  // before the next merge starts and before the lists are moved together;
  // so at most two chunk buffers are ever held.
  struct ChunkSet {
    FilePtr chunk_state, chunks;
    RandomBits chunk_state_bits;
    XBuffer<chunk> chunk_table;
    XBuffer<uint8_t> MemoryBuffer;
  };
  bool overlap_merges = false;
  ChunkSet spare;
  int64_t merge_mem = 0;  // what the merge in hand holds
  BackgroundMerge merging;  // last: a merge ends before anything it uses goes
};

// The pass between init_ivf_2 and its end.
extern std::optional<IvfPass2> pass;

void ChangeMemInUse2(int64_t mem);

// ---- bounds of the lists ----------------------------------------------------------

// The bits reserved for a list in the working file.
inline qv_ullong reserved_bits(uint32_t N, uint32_t f, uint32_t F, uint32_t b, bool counts) {
  int64_t bits = bblock_bound_bits(N, f, b);
  if (counts) bits += gamma_bound_bits(F, f);
  return (static_cast<qv_ullong>(bits) + 7) & ~qv_ullong{7};
}

// The fewest bytes a list can take: a bblock gap with parameter b takes at
// least max(1, ceil(log2 b)) bits, a gamma count at least 1.
inline qv_ullong least_list_bytes(uint32_t f, uint32_t b, bool counts) {
  qv_ullong per_posting = static_cast<qv_ullong>(std::max(1, ceillog_2(static_cast<int>(b))));
  if (counts) per_posting++;
  return (per_posting * f + 7) / 8;
}

// ---- the parts ----------------------------------------------------------------------

// Files (inversion_pass2_files.cpp).
qv_ullong file_size(FILE* f);
bool open_inputs(const char* file_name);
bool create_outputs(const char* file_name);
bool create_temporaries(const char* file_name);
void start_chunk_file();

// Chunks (inversion_pass2_merge.cpp): start_chunk lays out the next chunk's
// regions; end_chunk puts the finished chunk aside, or merges the waiting
// ones into the working file; wait_for_merge ends a merge still running.
void start_chunk();
void end_chunk();
void wait_for_merge();

// The end (inversion_pass2_placement.cpp): compact() moves the lists
// together and writes the index, returning the length of ".invf".
qv_ullong compact();
void report(qv_ullong peak, qv_ullong final_size);

}  // namespace qv::ivf_pass2
