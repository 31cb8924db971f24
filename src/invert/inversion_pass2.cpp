// The pass "ivf.pass2": inverts the documents chunk by chunk in memory,
// merges the chunks into the working inverted file, and compacts it into
// ".invf" and ".invf.idx" (layouts in src/invf_format.h).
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
#include "src/invert/inversion_pass2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_mems.h"
#include "lib/bitio_m_random.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "lib/perf_hash.h"
#include "lib/xmalloc.h"
#include "src/collection/build_settings.h"
#include "src/invert/inversion_pass1.h"
#include "src/invert/inverted_file.h"
#include "src/collection/files.h"
#include "src/invert/stem_dict.h"
#include "src/collection/word_table.h"
#include "src/collection/word_rule.h"

namespace qv {

namespace {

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

// A bit stream read in order from a standard stream; running out of bytes
// is a fatal error naming the file.
class FileBits {
 public:
  void start(FILE* f, const char* path) {
    f_ = f;
    path_ = path;
    window_ = 0;
    avail_ = 0;
  }
  uint64_t get_bits(unsigned n) {
    while (avail_ < n) fetch();
    if (n == 0) return 0;
    uint64_t v = window_ >> (64 - n);
    window_ <<= n;
    avail_ -= n;
    return v;
  }
  uint64_t skip_zeros() {
    uint64_t zeros = 0;
    while (window_ == 0) {
      zeros += avail_;
      avail_ = 0;
      fetch();
    }
    unsigned z = static_cast<unsigned>(std::countl_zero(window_));
    window_ = window_ << z << 1;
    avail_ -= z + 1;
    return zeros + z;
  }

 private:
  void fetch() {
    int c = getc_unlocked(f_);
    if (c == EOF) [[unlikely]] truncated();
    window_ |= uint64_t(static_cast<uint8_t>(c)) << (56 - avail_);
    avail_ += 8;
  }
  [[noreturn, gnu::cold]] void truncated() const { FatalError(1, "\"%s\" is truncated", path_); }

  FILE* f_ = nullptr;
  const char* path_ = "";
  uint64_t window_ = 0;  // the next avail_ bits, left-aligned, 0 below them
  unsigned avail_ = 0;
};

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
      FatalSystemError(1, system_error_number(), *path_, "Unable to write \"%s\"", path_->c_str());
  }
  void read_window(uint32_t pos) {
    first_ = pos;
    loaded_ = true;
    size_t n = window_records() * STATE_RECORD_BYTES;
    // The seek flushes the window written last: a failure there, or an
    // error flag, may be a lost write, never records to read as zeros.
    if (fseeko(f_, static_cast<off_t>(pos) * STATE_RECORD_BYTES, SEEK_SET) != 0)
      FatalSystemError(1, system_error_number(), *path_, "Unable to write \"%s\"", path_->c_str());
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
    bits_.start(f_, path_->c_str());
    decoded_ = 0;
    started_ = true;
  }

  FILE* f_ = nullptr;
  const std::string* path_ = nullptr;
  FileBits bits_;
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
  size_t long_stems_used = 0;

  FileBits chunk_bits;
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
};

std::optional<IvfPass2> pass;


void ChangeMemInUse2(int64_t mem) {
  Counters& c = pass->c;
  c.MemInUse += static_cast<uint32_t>(mem);
  if (c.MemInUse > c.MaxMemInUse) c.MaxMemInUse = c.MemInUse;
}

// ---- bounds of the lists ----------------------------------------------------------
//
// The bounds of the coding library, BIO_Bblock_Bound_b and BIO_Gamma_Bound,
// computed in 64 bits: they give the same values wherever those fit an int.

int64_t bblock_bound_bits(int64_t N, int64_t p, int64_t b) {
  int k = ceillog_2(static_cast<int>(b));
  return p * (k + 1) + (N - p * ((int64_t{1} << k) - b + 1)) / b;
}

int64_t gamma_bound_bits(int64_t N, int64_t p) {
  return static_cast<int64_t>(static_cast<double>(p) *
                              (2 * (std::log(1.0001 * static_cast<double>(N) / p) /
                                    0.6931471805599453) +
                               1));
}

// The bits reserved for a list in the working file.
qv_ullong reserved_bits(uint32_t N, uint32_t f, uint32_t F, uint32_t b, bool counts) {
  int64_t bits = bblock_bound_bits(N, f, b);
  if (counts) bits += gamma_bound_bits(F, f);
  return (static_cast<qv_ullong>(bits) + 7) & ~qv_ullong{7};
}

// The fewest bytes a list can take: a bblock gap with parameter b takes at
// least max(1, ceil(log2 b)) bits, a gamma count at least 1.
qv_ullong least_list_bytes(uint32_t f, uint32_t b, bool counts) {
  qv_ullong per_posting = static_cast<qv_ullong>(std::max(1, ceillog_2(static_cast<int>(b))));
  if (counts) per_posting++;
  return (per_posting * f + 7) / 8;
}

// ---- failures ---------------------------------------------------------------------

[[noreturn, gnu::cold]] void documents_differ() {
  FatalError(1,
             "Document %u does not match the counts of the first inversion pass (another "
             "source, level or character table?)",
             pass->c.callnum);
}

[[noreturn, gnu::cold]] void corrupt(const std::string& path, const char* what) {
  FatalError(1, "Corrupt \"%s\": %s", path.c_str(), what);
}

[[noreturn, gnu::cold]] void write_failed(const std::string& path) {
  FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path.c_str());
}

// ---- temporary files ----------------------------------------------------------------

// Creates "<base>/<name><kind>.<pid>" (with a further number when that name
// is taken) for reading and writing, refusing to open anything that already
// exists there, and removes the name at once. On failure prints the two
// lines of a failed creation and returns null.
FILE* create_temporary(const char* name, const char* kind, std::string* path) {
  char buffer[NAME_BUFFER_SIZE];
  const long pid = static_cast<long>(getpid());
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    char suffix[96];
    if (attempt == 0) std::snprintf(suffix, sizeof suffix, "%s.%ld", kind, pid);
    else std::snprintf(suffix, sizeof suffix, "%s.%ld.%d", kind, pid, attempt);
    make_name(name, suffix, buffer);
    fd = ::open(buffer, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  *path = buffer;
  FILE* f = fd >= 0 ? open_descriptor_stream(fd, "w+b") : nullptr;
  if (!f) {
    int saved = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(buffer);
    }
    SystemMessage(saved, buffer, "Unable to create \"%s\"", buffer);
    errno = saved;
    std::perror(buffer);
    return nullptr;
  }
  ::unlink(buffer);
  return f;
}

qv_ullong file_size(FILE* f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return 0;
  return static_cast<qv_ullong>(st.st_size);
}

// ---- initialisation ---------------------------------------------------------------

bool open_inputs(const char* file_name) {
  IvfPass2& p = *pass;
  char buffer[NAME_BUFFER_SIZE];
  p.path.dict = make_name(file_name, INVF_DICT_SUFFIX, buffer);
  p.path.hash = make_name(file_name, ".invf.dict.hash", buffer);
  p.path.chunk = make_name(file_name, INVF_CHUNK_SUFFIX, buffer);
  p.path.trans = make_name(file_name, INVF_CHUNK_TRANS_SUFFIX, buffer);
  p.dict_file.reset(open_named_file(p.path.dict.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_SILENT));
  p.hash_file.reset(open_named_file(p.path.hash.c_str(), "rb", MAGIC_HASH, MAGIC_SILENT));
  p.chunk_file.reset(open_named_file(p.path.chunk.c_str(), "rb", MAGIC_CHUNK, MAGIC_SILENT));
  p.trans_file.reset(open_named_file(p.path.trans.c_str(), "rb", MAGIC_CHUNK_TRANS, MAGIC_SILENT));
  return p.dict_file && p.hash_file && p.chunk_file && p.trans_file;
}

bool create_outputs(const char* file_name) {
  IvfPass2& p = *pass;
  char buffer[NAME_BUFFER_SIZE];
  p.path.invf = make_name(file_name, INVF_SUFFIX, buffer);
  p.path.idx = make_name(file_name, INVF_IDX_SUFFIX, buffer);
  p.path.paragraph = make_name(file_name, INVF_PARAGRAPH_SUFFIX, buffer);
  p.path.weight = make_name(file_name, ".weight", buffer);
  const char* invf = p.path.invf.c_str();
  // The working file, then a reader and a writer for moving the lists down.
  p.invf.reset(create_named_file(invf, "wb+", MAGIC_INVF, MAGIC_MESSAGE));
  if (!p.invf) return false;
  if (std::fflush(p.invf.get()) != 0) {
    SystemMessage(system_error_number(), invf, "Couldn't write magic number \"%s\"", invf);
    return false;
  }
  p.invf_in.reset(open_named_file(invf, "rb", MAGIC_INVF, MAGIC_MESSAGE));
  if (!p.invf_in) return false;
  p.invf_out.reset(open_named_file(invf, "r+b", MAGIC_INVF, MAGIC_MESSAGE));
  if (!p.invf_out) return false;
  p.invf_bits.start(p.invf.get(), p.path.invf);
  ChangeMemInUse2(2 * RANDOM_BLOCK_BYTES);
  p.idx.reset(create_named_file(p.path.idx.c_str(), "wb", MAGIC_INVF_IDX, MAGIC_MESSAGE));
  if (!p.idx) return false;
  if (InvfLevel == 3) {
    p.paragraph.reset(
        create_named_file(p.path.paragraph.c_str(), "wb", MAGIC_INVF_PARAGRAPH, MAGIC_MESSAGE));
    if (!p.paragraph) return false;
  }
  return true;
}

bool create_temporaries(const char* file_name) {
  IvfPass2& p = *pass;
  p.invf_state.reset(create_temporary(file_name, ".invf.state", &p.path.invf_state));
  if (!p.invf_state) return false;
  p.chunk_state.reset(create_temporary(file_name, ".chunk.state", &p.path.chunk_state));
  if (!p.chunk_state) return false;
  p.chunks.reset(create_temporary(file_name, ".chunks", &p.path.chunks));
  if (!p.chunks) return false;
  p.chunk_state_bits.start(p.chunk_state.get(), p.path.chunk_state);
  ChangeMemInUse2(RANDOM_BLOCK_BYTES);
  return true;
}

// Reads the chunk file's head: the largest chunk, and the first chunk's
// document count.
void start_chunk_file() {
  IvfPass2& p = *pass;
  if (!le::read_u32(p.chunk_file.get(), &p.max_buffer_len)) corrupt(p.path.chunk, "no chunk size");
  if (p.max_buffer_len > MAX_CHUNK_BYTES)
    FatalError(1,
               "\"%s\" has chunks of %u bytes, more than the %u bytes whose bit offsets 32 bits "
               "can hold; run the first inversion pass with a smaller buffer (-m)",
               p.path.chunk.c_str(), p.max_buffer_len, MAX_CHUNK_BYTES);
  p.chunk_bits.start(p.chunk_file.get(), p.path.chunk.c_str());
  p.c.next_docs_left = gamma_decode(p.chunk_bits, nullptr) - 1;
}

const unsigned char* long_stem(const stem_entry& e) {
  return pass->long_stems.get() + e.long_text;
}

// Enters the dictionary's stem of ordinal k into the lookup table.
void add_stem(const unsigned char* stem, uint32_t k) {
  IvfPass2& p = *pass;
  const WordKey key = word_key(stem);
  auto& slot = p.stems.find(key, stem, long_stem);
  if (slot.occupied()) corrupt(p.path.dict, "a stem listed twice");
  uint32_t at = 0;
  if (stem[0] > 15) {
    const size_t n = str255_size(stem);
    if (p.long_stems_used + n > p.long_stems.size() &&
        !p.long_stems.resize(std::max<size_t>(2 * p.long_stems.size(), 4096)))
      FatalError(1, "No memory for the stem table");
    at = static_cast<uint32_t>(p.long_stems_used);
    std::memcpy(p.long_stems.get() + at, stem, n);
    p.long_stems_used += n;
  }
  p.stems.fill(slot, key, {k, at});
}

// Sets every stem's merge state and reserved place; refuses a collection
// whose inverted file cannot be addressed.
void init_stems(StemDictReader& dict) {
  IvfPass2& p = *pass;
  const uint32_t S = p.S, N = p.N;
  const double lnN = N ? std::log(static_cast<double>(N)) : 0;
  qv_ullong R = FIRST_LIST_BIT;
  qv_ullong postings = 0;
  qv_ullong least_bytes = INVF_LISTS_OFFSET;
  for (uint32_t k = 0; k < S; k++) {
    if (!dict.next()) corrupt(p.path.dict, "fewer stems than its header says");
    const uint32_t f = dict.fcnt(), F = dict.wcnt();
    if (f == 0 || f > N || F < f)
      corrupt(p.path.dict, "a stem whose counts do not fit the collection");
    p.words[k] = word_rec{};
    p.lg_bs[k] = 0;
    add_stem(dict.stem(), k);
    if (MakeWeights) p.idf[k] = static_cast<float>(lnN - std::log(static_cast<double>(f)));
    const uint32_t b =
        static_cast<uint32_t>(BIO_Bblock_Init(static_cast<int>(N), static_cast<int>(f)));
    invf_state_rec& st = p.cache.get(k);
    st = {R, 0, b};
    qv_ullong next = R + reserved_bits(N, f, F, b, p.counts);
    if (next < R)
      RawFatal(
          "ERROR: The totalIbits counter (%d byte unsigned integer) has overflowed.\n"
          "       Build aborted.\n",
          8);
    R = next;
    postings += f;
    least_bytes += least_list_bytes(f, b, p.counts);
  }
  if (postings > UINT32_MAX)
    FatalError(1, "The collection has %llu postings, more than the inverted file can count",
               static_cast<unsigned long long>(postings));
  if (least_bytes > INVF_MAX_BYTES)
    FatalError(1,
               "The inverted file would need at least %llu bytes, more than its 32-bit list "
               "offsets can address",
               static_cast<unsigned long long>(least_bytes));
}

// ---- chunks -----------------------------------------------------------------------

void add_chunk_state(qv_ullong pos, uint32_t start_doc, uint32_t N) {
  IvfPass2& p = *pass;
  size_t used = p.c.chunks_read;
  if (used == p.chunk_table.size()) {
    if (!p.chunk_table.resize(2 * used)) FatalError(1, "No memory for the chunk descriptors");
    p.c.totalDbytes += used * sizeof(chunk);
  }
  p.chunk_table[used] = chunk{start_doc, pos, 0, N};
  p.c.chunks_read++;
}

// Reads the next chunk's description and lays out its regions.
void start_chunk() {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  if (!p.MemoryBuffer) {
    if (!p.MemoryBuffer.allocate(p.MemBufSize))
      FatalError(1, "Unable to allocate memory for buffer");
    advise_huge_pages(p.MemoryBuffer.get(), p.MemBufSize);
    ChangeMemInUse2(static_cast<int64_t>(p.MemBufSize));
  }
  c.docs_left = c.next_docs_left;
  if (c.docs_left == 0) FatalError(1, "The number of docs in the current chunk is 0");
  if (c.docs_left > p.N - c.callnum)
    corrupt(p.path.chunk, "more documents than the dictionary counts");
  FileBits& r = p.chunk_bits;
  c.BufToUse = gamma_decode(r, nullptr) - 1;
  const uint32_t s = gamma_decode(r, nullptr) - 1;
  if (c.BufToUse > p.max_buffer_len) corrupt(p.path.chunk, "a chunk larger than its largest");
  if (s > p.S) corrupt(p.path.chunk, "more stems than the dictionary holds");
  c.local_N = c.docs_left;
  const uint32_t S = p.S;
  word_rec* const words = p.words.get();
  std::fill_n(words, S, word_rec{});
  std::fill_n(p.lg_bs.get(), S, uint8_t{0});

  const qv_ullong buffer_bits = qv_ullong{c.BufToUse} * 8;
  for (uint32_t j = 0; j < s; j++) {
    const uint32_t k = p.trans.occur_to_lexical(j);
    const uint32_t w = gamma_decode(r, nullptr) - 1;
    const uint32_t d = w > 1 ? gamma_decode(r, nullptr) : w;
    if (w == 0) continue;
    if (d == 0 || d > w || d > c.local_N || words[k].left != 0)
      corrupt(p.path.chunk, "stem counts that do not fit the chunk");
    words[k].left = d;
    words[k].occurrences = w;
    const int local_N = static_cast<int>(c.local_N);
    const int b = BIO_Bblock_Init_W(local_N, static_cast<int>(d));
    qv_ullong size = static_cast<qv_ullong>(bblock_bound_bits(local_N, d, b));
    if (p.counts) size += w;
    if (size > buffer_bits) FatalError(1, "Pointers exceed buffer size");
    words[k].ptr = static_cast<uint32_t>(size);
    p.lg_bs[k] = static_cast<uint8_t>(floorlog_2(b));
  }

  const qv_ullong params_pos = BIO_Random_Tell_LL(&p.chunk_state_bits.s);
  qv_ullong t = 0, previous = 0;
  {
    RandomBitStream out(&p.chunk_state_bits.s);
    for (uint32_t k = 0; k < S; k++) {
      word_rec& wr = words[k];
      const uint32_t size = wr.ptr;
      wr.last = c.callnum;
      gamma_encode(out, wr.left + 1, nullptr);
      if (wr.left > 0) {
        delta_encode(out, static_cast<uint32_t>(t - previous + 1), nullptr);
        previous = t;
      }
      wr.ptr = static_cast<uint32_t>(t);
      t += size;
      if (t > buffer_bits) FatalError(1, "Pointers exceed buffer size");
    }
  }
  add_chunk_state(params_pos, c.callnum, c.local_N);
  c.next_docs_left = gamma_decode(r, nullptr) - 1;
}

// Copies the postings of the waiting chunks into the working file, stem by
// stem, and empties the chunk table.
void merge() {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  const uint32_t m = c.chunks_read;
  BIO_Random_Flush(&p.chunk_state_bits.s);
  if (std::fflush(p.chunk_state.get()) != 0 || std::ferror(p.chunk_state.get()))
    write_failed(p.path.chunk_state);
  if (std::fflush(p.chunks.get()) != 0 || std::ferror(p.chunks.get())) write_failed(p.path.chunks);

  // One reader of the chunk state per chunk, one of the chunks file per
  // chunk on disk; released with their blocks whatever way this ends.
  struct Readers {
    XBuffer<random_bitio_state> state;
    size_t started = 0;
    ~Readers() {
      for (size_t i = 0; i < started; i++)
        if (state[i].Buf) Xfree(state[i].Buf);
    }
  } params, codes;
  XBuffer<uint32_t> offset, docs;
  if (!params.state.allocate(m) || !codes.state.allocate(m) || !offset.allocate(m) ||
      !docs.allocate(m))
    FatalError(1, "No memory for merging %u chunks", m);
  const int64_t merge_mem = int64_t{m} * 8 + (2 * int64_t{m} - 1) *
                                                 (RANDOM_BLOCK_BYTES + sizeof(random_bitio_state));
  ChangeMemInUse2(merge_mem);
  for (uint32_t i = 0; i < m; i++) {
    params.state[i].Buf = nullptr;
    BIO_Random_Start(p.chunk_state.get(), RANDOM_BLOCK_BYTES, &params.state[i]);
    params.state[i].name = p.path.chunk_state.c_str();
    params.started++;
    BIO_Random_Seek_LL(p.chunk_table[i].params_pos, &params.state[i]);
    offset[i] = 0;
  }
  for (uint32_t i = 0; i + 1 < m; i++) {
    codes.state[i].Buf = nullptr;
    BIO_Random_Start(p.chunks.get(), RANDOM_BLOCK_BYTES, &codes.state[i]);
    codes.state[i].name = p.path.chunks.c_str();
    codes.started++;
  }

  const bool counts = p.counts;
  for (uint32_t k = 0; k < p.S; k++) {
    bool any = false;
    for (uint32_t i = 0; i < m; i++) {
      RandomBitStream r(&params.state[i]);
      uint32_t d = gamma_decode(r, nullptr) - 1;
      if (d > 0) offset[i] += delta_decode(r, nullptr) - 1;
      docs[i] = d;
      any |= d > 0;
    }
    if (!any) continue;
    invf_state_rec& st = p.cache.get(k);
    BIO_Random_Seek_LL(st.Disk_Ptr, &p.invf_bits.s);
    {
      RandomBitStream out(&p.invf_bits.s);
      for (uint32_t i = 0; i < m; i++) {
        const uint32_t d = docs[i];
        if (d == 0) continue;
        const chunk& ch = p.chunk_table[i];
        const uint32_t local_b = static_cast<uint32_t>(
            1 << floorlog_2(BIO_Bblock_Init_W(static_cast<int>(ch.N), static_cast<int>(d))));
        auto copy = [&](auto& in) {
          for (uint32_t j = 0; j < d; j++) {
            uint32_t x = bblock_decode(in, local_b, nullptr);
            if (j == 0) x = static_cast<uint32_t>(x + ch.start_doc - st.Disk_Last);
            st.Disk_Last += x;
            if (st.Disk_Last > ch.start_doc + ch.N) [[unlikely]]
              corrupt(p.path.chunks, "a posting past its chunk");
            bblock_encode(out, x, st.Disk_B, nullptr);
            if (counts) gamma_encode(out, unary_decode(in, nullptr), nullptr);
          }
        };
        if (i + 1 == m) {
          mems_bitio_state ms{p.MemoryBuffer.get(), offset[i]};
          MemsBitReader in(&ms);
          copy(in);
        } else {
          BIO_Random_Seek_LL(ch.disk_pos + offset[i], &codes.state[i]);
          RandomBitStream in(&codes.state[i]);
          copy(in);
        }
      }
    }
    st.Disk_Ptr = BIO_Random_Tell_LL(&p.invf_bits.s);
  }
  ChangeMemInUse2(-merge_mem);
  c.chunks_read = 0;
  c.Disk_pos = 0;
  BIO_Random_Seek(0, &p.chunk_state_bits.s);
  c.disk_chunks = 0;
}

void end_chunk() {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  // Every region got exactly the postings the first pass counted.
  const word_rec* words = p.words.get();
  for (uint32_t k = 0; k < p.S; k++)
    if (words[k].left != 0 || words[k].occurrences != 0) documents_differ();
  if (c.disk_chunks == ChunkLimit || c.next_docs_left == 0) {
    merge();
    return;
  }
  FILE* f = p.chunks.get();
  if (fseeko(f, static_cast<off_t>(c.Disk_pos), SEEK_SET) != 0 ||
      std::fwrite(p.MemoryBuffer.get(), 1, c.BufToUse, f) != c.BufToUse)
    write_failed(p.path.chunks);
  p.chunk_table[c.chunks_read - 1].disk_pos = 8 * c.Disk_pos;
  c.Disk_pos += c.BufToUse;
  c.disk_chunks++;
}

// ---- documents ----------------------------------------------------------------------

// Writes the gap x of a stem's first posting in the document at `pos`:
// (x - 1) >> lg zeros, a one, the lg low bits of x - 1, and with counts a
// one bit (a count of 1 in unary).
inline void put_first_posting(uint8_t* buf, uint64_t pos, uint64_t zeros, unsigned lg,
                              uint32_t low, bool counts) {
  while (zeros >= 64) {
    bitio_detail::store_bits_at(buf, pos, 0, 64);
    pos += 64;
    zeros -= 64;
  }
  uint64_t code = (uint64_t{1} << lg) | low;
  unsigned len = lg + 1;
  if (counts) {
    code = (code << 1) | 1;
    len++;
  }
  if (zeros + len <= 64) {
    bitio_detail::store_bits_at(buf, pos, code, static_cast<unsigned>(zeros + len));
  } else {
    bitio_detail::store_bits_at(buf, pos, 0, static_cast<unsigned>(zeros));
    bitio_detail::store_bits_at(buf, pos + zeros, code, len);
  }
}

bool add_to_word_list(size_t& used, uint32_t k) {
  XBuffer<uint32_t>& list = pass->word_list;
  if (used == list.size()) {
    size_t grown = list.size() + list.size() / 2;
    if (!list.resize(grown)) {
      Message("No memory for word_list");
      return false;
    }
    pass->c.totalDbytes += (grown - used) * sizeof(uint32_t);
  }
  list[used++] = k;
  return true;
}

// The document's weight: the sum of (count x idf)^2 over its stems.
bool write_weight(size_t used) {
  IvfPass2& p = *pass;
  uint32_t* list = p.word_list.get();
  std::sort(list, list + used);
  float sum = 0;
  for (size_t i = 0; i < used;) {
    size_t j = i + 1;
    while (j < used && list[j] == list[i]) j++;
    float term = static_cast<float>(j - i) * p.idf[list[i]];
    sum += term * term;
    i = j;
  }
  return le::write_f32(p.weight.get(), sum);
}

int process_doc(const unsigned char* s_in, size_t l_in) {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  if (c.docs_left == 0) start_chunk();
  const uint32_t doc = ++c.callnum;
  const bool counts = p.counts;
  const bool weights = MakeWeights != 0;
  InlineWordTable<stem_entry>& stems = p.stems;
  word_rec* const words = p.words.get();
  const uint8_t* const lg_bs = p.lg_bs.get();
  uint8_t* const buf = p.MemoryBuffer.get();
  size_t listed = 0;
  bool ok = true;
  // Three steps, each over a batch of stems, so that the cache misses of
  // a batch overlap: the table slots are asked for while the words are
  // keyed; the stems' records while the ordinals are found; and the bytes
  // where their codes go before any is written. Postings are written in
  // document order.
  constexpr int BATCH = 32;
  uint32_t ordinals[BATCH];
  int found = 0;
  auto post = [&](uint32_t k) {
    word_rec& w = words[k];
    if (w.occurrences == 0) documents_differ();
    w.occurrences--;
    if (w.last < doc) {
      if (w.left == 0) documents_differ();
      w.left--;
      const uint32_t gap = doc - w.last;
      const unsigned lg = lg_bs[k];
      const uint64_t zeros = (gap - 1) >> lg;
      put_first_posting(buf, w.ptr, zeros, lg, (gap - 1) & ((1u << lg) - 1), counts);
      w.ptr += static_cast<uint32_t>(zeros + 1 + lg + counts);
      w.last = doc;
      c.no_of_ptrs++;
    } else if (counts) {
      // One more occurrence: the count's final one becomes a zero, and a
      // one follows it.
      bitio_detail::store_bits_at(buf, w.ptr - 1, 1, 2);
      w.ptr++;
    }
    if (weights && ok) ok = add_to_word_list(listed, k);
  };
  auto post_batch = [&] {
    for (int i = 0; i < found; i++) __builtin_prefetch(buf + (words[ordinals[i]].ptr >> 3), 1);
    for (int i = 0; i < found; i++) post(ordinals[i]);
    found = 0;
  };
  auto prefetch = [&stems](const WordKey& key) { stems.prefetch(key); };
  for_each_stem_key<BATCH>(s_in, l_in, p.method, prefetch, [&](const WordKey& key, const unsigned char* stem) {
    if ((key.k0 & 0xFF) == 0) return;  // an empty stem
    const auto& slot = stem ? stems.find(key, stem, long_stem) : stems.find_short(key);
    if (!slot.occupied()) documents_differ();
    const uint32_t k = slot.value.ordinal;
    __builtin_prefetch(&words[k], 1);
    ordinals[found++] = k;
    if (found == BATCH) post_batch();
  });
  post_batch();
  if (!ok) return -1;
  if (weights && !write_weight(listed)) {
    SystemMessage(system_error_number(), p.path.weight.c_str(), "Unable to write \"%s\"", p.path.weight.c_str());
    return -1;
  }
  if (--c.docs_left == 0) end_chunk();
  return 0;
}

// ---- the end --------------------------------------------------------------------------

// Moves the lists down behind the header and writes the list index;
// returns the final length of ".invf".
qv_ullong compact() {
  IvfPass2& p = *pass;
  FILE* in = p.invf_in.get();
  FILE* out = p.invf_out.get();
  FILE* idx = p.idx.get();

  invf_file_header h{};
  h.no_of_words = p.S;
  h.no_of_ptrs = p.c.no_of_ptrs;
  h.skip_mode = 0;
  h.InvfLevel = InvfLevel;
  if (fseeko(out, 4, SEEK_SET) != 0 || !write_invf_file_header(out, h)) write_failed(p.path.invf);
  qv_ullong out_pos = INVF_LISTS_OFFSET;

  if (fseeko(p.dict_file.get(), 4, SEEK_SET) != 0) corrupt(p.path.dict, "cannot be read again");
  StemDictReader dict(p.dict_file.get(), p.path.dict.c_str());
  XBuffer<unsigned char> copy;
  if (!copy.allocate(COPY_BYTES)) FatalError(1, "No memory for moving the inverted lists");
  qv_ullong R = FIRST_LIST_BIT;
  for (uint32_t k = 0; k < p.S; k++) {
    if (!dict.next()) corrupt(p.path.dict, "fewer stems than its header says");
    const invf_state_rec& st = p.cache.get(k);
    const qv_ullong next = R + reserved_bits(p.N, dict.fcnt(), dict.wcnt(), st.Disk_B, p.counts);
    // Every stem has a posting, and no list may pass its reserved place.
    if (st.Disk_Ptr <= R || st.Disk_Ptr > next)
      FatalError(1, "The inverted list of stem %u does not fit its place in \"%s\"", k,
                 p.path.invf.c_str());
    const qv_ullong from = R / 8, to = (st.Disk_Ptr + 7) / 8;
    if (out_pos + (to - from) > INVF_MAX_BYTES)
      FatalError(1,
                 "The inverted file would pass %llu bytes, the most its 32-bit list offsets can "
                 "address",
                 static_cast<unsigned long long>(INVF_MAX_BYTES));
    if (!le::write_u32(idx, static_cast<uint32_t>(out_pos))) write_failed(p.path.idx);
    if (fseeko(in, static_cast<off_t>(from), SEEK_SET) != 0) corrupt(p.path.invf, "cannot be read");
    for (qv_ullong at = from; at < to;) {
      size_t n = static_cast<size_t>(std::min<qv_ullong>(COPY_BYTES, to - at));
      size_t got = std::fread(copy.get(), 1, n, in);
      // The working file may end inside the last byte of a list that was
      // never written back in full; what is missing there is zero.
      std::memset(copy.get() + got, 0, n - got);
      at += n;
      if (at == to && (st.Disk_Ptr & 7) != 0)
        copy[n - 1] &= static_cast<unsigned char>(0xFF00u >> (st.Disk_Ptr & 7));
      if (std::fwrite(copy.get(), 1, n, out) != n) write_failed(p.path.invf);
    }
    out_pos += to - from;
    R = next;
  }
  if (std::fflush(out) != 0 || ftruncate(fileno(out), static_cast<off_t>(out_pos)) != 0)
    write_failed(p.path.invf);
  if (!close_written(p.invf_out)) write_failed(p.path.invf);
  if (!le::write_u32(idx, static_cast<uint32_t>(out_pos)) || !close_written(p.idx))
    write_failed(p.path.idx);
  return out_pos;
}

void report(qv_ullong peak, qv_ullong final_size) {
  IvfPass2& p = *pass;
  const Counters& c = p.c;
  PrefixScope prefix("ivf.pass2");
  const qv_ullong sizes[6] = {file_size(p.chunk_file.get()),  file_size(p.trans_file.get()),
                              file_size(p.chunks.get()),      file_size(p.chunk_state.get()),
                              file_size(p.invf_state.get()), peak};
  auto line = [](const char* fmt, qv_ullong bytes) {
    Message(fmt, static_cast<unsigned long long>(bytes));
  };
  Message("File sizes\n");
  line("  Chunk desc    : %10llu bytes\n", sizes[0]);
  line("  Chunk trans   : %10llu bytes\n", sizes[1]);
  line("  Chunks        : %10llu bytes\n", sizes[2]);
  line("  Chunk state   : %10llu bytes\n", sizes[3]);
  line("  Invf state    : %10llu bytes\n", sizes[4]);
  line("  Peak invf     : %10llu bytes\n", sizes[5]);
  line("  Final invf    : %10llu bytes\n", final_size);
  double total = 0;
  for (qv_ullong s : sizes) total += static_cast<double>(s);
  Message("Peak disk usage : %10.2f %%\n", total * 100 / static_cast<double>(final_size));
  const double mb = 1048576.0;
  Message("Pass two data structures      : %6.3f Mbyte\n", static_cast<double>(c.totalDbytes) / mb);
  Message("Pass two hash structure(s)    : %6.3f Mbyte\n", static_cast<double>(c.totalHbytes) / mb);
  Message("Peak extra memory in use      : %6.3f Mbyte\n", c.MaxMemInUse / mb);
  const double total_memory =
      static_cast<double>(c.totalDbytes) + static_cast<double>(c.totalHbytes) + c.MaxMemInUse;
  Message("Peak total memory in use      : %6.3f Mbyte\n", total_memory / mb);
}

}  // namespace

void release_ivf_2() { pass.reset(); }

int init_ivf_2(const char* file_name) {
  pass.emplace();
  IvfPass2& p = *pass;
  Counters& c = p.c;
  p.counts = InvfLevel >= 2;

  if (!open_inputs(file_name)) return -1;
  start_chunk_file();
  if (!create_outputs(file_name) || !create_temporaries(file_name)) return -1;

  StemDictReader dict(p.dict_file.get(), p.path.dict.c_str());
  const invf_dict_header& dh = dict.header();
  p.S = dh.dict_size;
  p.N = dh.num_of_docs;
  if (dh.stem_method > 3) corrupt(p.path.dict, "an unknown stemming method");
  p.method = static_cast<int>(dh.stem_method);
  if (p.N > INT32_MAX) corrupt(p.path.dict, "more documents than the inverted file can number");

  p.phd.reset(read_perf_hash_data(p.hash_file.get(), p.path.hash.c_str()));
  if (!p.phd) {
    Message("Unable to read in hash data");
    return -1;
  }
  if (static_cast<uint32_t>(p.phd->MAX_M) != p.S) {
    Message("\"%s\" hashes %d stems, but \"%s\" holds %u", p.path.hash.c_str(), p.phd->MAX_M,
            p.path.dict.c_str(), p.S);
    return -1;
  }
  const perf_hash_data& h = *p.phd;
  c.totalHbytes = 4 * (static_cast<qv_ullong>(h.MAX_N) +
                       static_cast<qv_ullong>(h.MAX_CH) * (static_cast<qv_ullong>(h.MAX_L) + 3)) +
                  288;

  if (!p.words.allocate(p.S)) {
    Message("No memory for word entries");
    return -1;
  }
  if (!p.lg_bs.allocate(p.S)) {
    Message("No memory for lg b's");
    return -1;
  }
  c.totalDbytes = qv_ullong{p.S} * (sizeof(word_rec) + 1);

  if (MakeWeights) {
    if (!p.idf.allocate(p.S)) {
      Message("No memory for idf's");
      return -1;
    }
    c.totalDbytes += qv_ullong{p.S} * sizeof(float);
    p.weight.reset(create_named_file(p.path.weight.c_str(), "wb", MAGIC_WEIGHTS, MAGIC_MESSAGE));
    if (!p.weight) return -1;
  } else {
    std::remove(p.path.weight.c_str());
  }

  const size_t table = std::min<size_t>(size_t{ChunkLimit} + 2, INITIAL_CHUNK_TABLE);
  if (!p.chunk_table.allocate(table)) {
    Message("No memory for the chunk descriptors");
    return -1;
  }
  c.totalDbytes += table * sizeof(chunk);
  if (MakeWeights) {
    if (!p.word_list.allocate(WORD_LIST_START)) {
      Message("No memory for word_list");
      return -1;
    }
    c.totalDbytes += WORD_LIST_START * sizeof(uint32_t);
  }

  if (!p.cache.start(p.S)) {
    Message("No memory for word entries");
    return -1;
  }
  p.cache.attach(p.invf_state.get(), &p.path.invf_state);
  p.trans.attach(p.trans_file.get(), &p.path.trans, p.S);
  p.MemBufSize = std::max<size_t>(p.max_buffer_len, 1);
  // A load of at most two thirds: short probe runs in a table of 32-byte
  // slots that is no larger than it needs to be.
  if (!p.stems.create(size_t{p.S} + p.S / 2 + 1)) {
    Message("No memory for the stem table");
    return -1;
  }
  init_stems(dict);
  return 0;
}

int process_ivf_2(const unsigned char* s_in, size_t l_in) {
  if (InvfLevel != 3) return process_doc(s_in, l_in);
  // Paragraphs end with, and include, a 0x03; a non-empty rest is one too.
  const unsigned char* pos = s_in;
  const unsigned char* end = s_in + l_in;
  uint32_t paragraphs = 0;
  while (pos < end) {
    auto* mark = static_cast<const unsigned char*>(std::memchr(pos, PARAGRAPH_END, end - pos));
    const unsigned char* next = mark ? mark + 1 : end;
    if (process_doc(pos, static_cast<size_t>(next - pos)) == -1) return -1;
    paragraphs++;
    pos = next;
  }
  if (!le::write_u32(pass->paragraph.get(), paragraphs)) {
    SystemMessage(system_error_number(), pass->path.paragraph.c_str(), "Unable to write \"%s\"", pass->path.paragraph.c_str());
    return -1;
  }
  return 0;
}

int done_ivf_2(const char* /*FileName*/) {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  if (c.docs_left != 0 || c.next_docs_left != 0 || c.callnum != p.N)
    FatalError(1, "The input ended after %u of the %u documents that the first inversion pass read",
               c.callnum, p.N);
  if (p.weight && !close_written(p.weight)) write_failed(p.path.weight);
  if (p.paragraph && !close_written(p.paragraph)) write_failed(p.path.paragraph);
  p.phd.reset();
  if (p.MemoryBuffer) {
    p.MemoryBuffer.release();
    ChangeMemInUse2(-static_cast<int64_t>(p.MemBufSize));
  }
  p.invf_bits.finish();
  if (std::fflush(p.invf.get()) != 0 || std::ferror(p.invf.get())) write_failed(p.path.invf);
  const qv_ullong peak = file_size(p.invf.get());

  const qv_ullong final_size = compact();
  if (!close_written(p.invf)) write_failed(p.path.invf);
  report(peak, final_size);
  release_ivf_2();
  return 0;
}

}  // namespace qv
