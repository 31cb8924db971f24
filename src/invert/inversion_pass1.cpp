// The pass "ivf.pass1": counts every stem per document, divides the
// collection into chunks that the second inversion pass can invert within
// its buffer, and writes ".invf.chunk", ".invf.dict" and
// ".invf.chunk.trans" (layouts in src/invert/stem_dict_format.h and src/invert/chunk_format.h) with estimates of the
// inverted file's size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_stdio.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "src/collection/build_settings.h"
#include "src/invert/inversion_pass1.h"
#include "src/collection/files.h"
#include "src/collection/stemmer.h"
#include "src/collection/string_pool.h"
#include "src/collection/word_table.h"
#include "src/collection/word_rule.h"

namespace qv {

namespace {

// One distinct stem, for the whole pass. The l- counts are those of the
// current chunk; fnum is the last document holding the stem until the
// final sort, then the stem's ordinal.
struct hash_rec {
  uint32_t fcnt;   // documents holding the stem
  uint32_t lfcnt;  // ... in the current chunk
  uint32_t fnum;
  uint32_t wcnt;   // occurrences
  uint32_t lwcnt;  // ... in the current chunk
  const unsigned char* word;  // the stem, in the word pool
};

using StemTable = InlineWordTable<hash_rec*>;

// A stem that a batch numbered: its record, and what the documents of the
// batch since the record was last brought up to date add to it.
struct BatchStem {
  hash_rec* rec;
  uint32_t occurrences;
  uint32_t docs;
  uint32_t last;  // the last of those documents
};
using StemSlot = StemTable::Slot;

const unsigned char* stem_text(hash_rec* const& rec) { return rec->word; }

constexpr size_t RECORDS_PER_BLOCK = 8192;
constexpr size_t FIRST_OCCR_START = 8192;

// Memory as the statistics count it: the sizes of 32-bit records and
// pointers, whatever this machine uses.
constexpr int64_t POOL_BLOCK_CHARGE = StringPool::BLOCK_BYTES;
constexpr int64_t RECORD_BLOCK_CHARGE = 8192 * 24;
constexpr int64_t POINTER_CHARGE = 4;

struct Counters {
  uint32_t callnum;    // documents so far; the current document's number
  uint32_t lcallnum;   // documents in the current chunk
  uint32_t words_read;
  uint32_t ptrcnt;     // (document, stem) pairs in the current chunk
  uint32_t checknum;   // ptrcnt at which the next chunk check is made
  uint32_t inputbytes;
  uint32_t outputbytes;
  uint32_t ChunksWritten;
  uint32_t max_mem;
  uint32_t words_diff;  // distinct stems, for the record-address estimate
  uint32_t MemInUse, MaxMemInUse;
  qv_ullong L1_bits, L2_bits, L3_bits;
  uint32_t L1_ohead, L2_ohead, L3_ohead;
};

// The pass's process-wide state, from init to done of one driver run.
struct IvfPass1 {
  StringPool Pool;
  RecordPool<hash_rec> hr_pool{RECORDS_PER_BLOCK};
  StemTable HashTable;
  // Word to stem, for the stemming methods whose stems cost the stemmer
  // (words of at most 15 bytes, as they stand in the text): a word met
  // before costs one probe here, and the stemmer and the stem table only
  // once. Null for a word that gives no stem.
  StemTable by_word;
  // The back's meaning of the fronts' numbers, with the counts of the
  // batch's documents that their records still lack.
  std::vector<BatchStem> batch_stems;
  uint32_t batch_numbers = 0;  // of the current batch, so far
  XBuffer<hash_rec*> first_occr;  // by occurrence index; size() is max_first_occr
  FilePtr chunk_file;
  stdio_bitio_state chunk_bits{};
  Counters c{};
};
IvfPass1 pass;


void ChangeMem(int64_t Change) {
  pass.c.MemInUse += static_cast<uint32_t>(Change);
  if (pass.c.MemInUse > pass.c.MaxMemInUse) pass.c.MaxMemInUse = pass.c.MemInUse;
}

// A real value truncated toward zero to 32 bits as the hardware does: out
// of range (or not a number) gives 0x80000000.
int32_t truncate_i32(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(x);
}
uint32_t truncate_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(x);
}

uint32_t initial_checknum() {
  double n = invf_buffer_size * 0.1;
  if (InvfLevel == 3) n /= 1.5;
  return truncate_u32(n);
}

size_t stems() { return pass.HashTable.used(); }

// Bits to hold the postings of `docs` documents among which each stem is
// in `docs_of(rec)` and occurs `occurrences_of(rec)` times, in bytes.
template <typename Docs, typename Occurrences>
uint32_t postings_bytes(uint32_t docs, Docs docs_of, Occurrences occurrences_of) {
  qv_ullong bits = 0;
  for (size_t i = 0; i < stems(); i++) {
    const hash_rec* rec = pass.first_occr[i];
    uint32_t d = docs_of(rec);
    if (d > 0)
      bits += static_cast<qv_ullong>(static_cast<int64_t>(
          BIO_Bblock_Bound(static_cast<int>(docs), static_cast<int>(d))));
    if (InvfLevel > 1) bits += occurrences_of(rec);
  }
  return static_cast<uint32_t>((bits + 7) / 8);
}

// The memory the second inversion pass needs for the current chunk.
uint32_t mem_reqd() {
  return postings_bytes(
      pass.c.lcallnum, [](const hash_rec* r) { return r->lfcnt; },
      [](const hash_rec* r) { return r->lwcnt; });
}

// Appends the current chunk's description to the chunk file and starts
// the next chunk.
void dump_dict(uint32_t mem) {
  Counters& c = pass.c;
  c.ChunksWritten++;
  StdioBitWriter w(&pass.chunk_bits);
  gamma_encode(w, c.lcallnum + 1, nullptr);
  if (mem > c.max_mem) c.max_mem = mem;
  gamma_encode(w, mem + 1, nullptr);
  c.lcallnum = 0;
  gamma_encode(w, static_cast<uint32_t>(stems()) + 1, nullptr);
  for (size_t i = 0; i < stems(); i++) {
    hash_rec* rec = pass.first_occr[i];
    gamma_encode(w, rec->lwcnt + 1, nullptr);
    if (rec->lwcnt > 1) gamma_encode(w, rec->lfcnt, nullptr);
    rec->lfcnt = 0;
    rec->lwcnt = 0;
  }
  c.ptrcnt = 0;
}

// At the end of every document: closes the chunk when its postings are
// about to fill the buffer, or else guesses from the growth so far at
// which pair count to look again (about three quarters of the way to
// the remaining room).
// Brings the records of the current batch's stems up to date.
void settle_batch_counts() {
  for (uint32_t i = 0; i < pass.batch_numbers; i++) {
    BatchStem& b = pass.batch_stems[i];
    if (b.docs == 0) continue;
    hash_rec* rec = b.rec;
    rec->wcnt += b.occurrences;
    rec->lwcnt += b.occurrences;
    rec->fcnt += b.docs;
    rec->lfcnt += b.docs;
    rec->fnum = b.last;
    b.occurrences = b.docs = 0;
  }
}

void chunk_check() {
  Counters& c = pass.c;
  if (c.ptrcnt < c.checknum) return;
  settle_batch_counts();
  uint32_t mem = mem_reqd();
  if (mem >= invf_buffer_size * 0.999) {
    dump_dict(mem);
    c.checknum = initial_checknum();
    return;
  }
  // A chunk without postings gives nothing to extrapolate from.
  uint32_t t = 0;
  if (mem > 0)
    t = truncate_u32(c.checknum + c.checknum * ((invf_buffer_size - mem) * 0.75 / mem));
  c.checknum = t > c.ptrcnt ? t : c.ptrcnt + 1;
}

// A stem met for the first time, to go into the free slot `slot`; its
// record, or null after a message when memory runs out.
[[gnu::noinline]] hash_rec* add_stem(StemSlot& slot, const WordKey& key, const unsigned char* word) {
  Counters& c = pass.c;
  size_t record_blocks = pass.hr_pool.blocks();
  hash_rec* rec = pass.hr_pool.take();
  if (!rec) {
    Message("Unable to allocate memory for hr_pool");
    return nullptr;
  }
  if (pass.hr_pool.blocks() != record_blocks) ChangeMem(RECORD_BLOCK_CHARGE);
  size_t word_blocks = pass.Pool.blocks();
  const unsigned char* stored = pass.Pool.add(word);
  if (!stored) {
    Message("Unable to allocate memory for pool");
    return nullptr;
  }
  if (pass.Pool.blocks() != word_blocks) ChangeMem(POOL_BLOCK_CHARGE);
  *rec = {1, 1, c.callnum, 1, 1, stored};

  size_t capacity = pass.first_occr.size();
  if (stems() == capacity - 1) {
    if (!pass.first_occr.resize(2 * capacity)) {
      Message("Unable to allocate memory for first_occr");
      return nullptr;
    }
    ChangeMem(POINTER_CHARGE * static_cast<int64_t>(2 * capacity));
    ChangeMem(-POINTER_CHARGE * static_cast<int64_t>(capacity));
  }
  pass.first_occr[stems()] = rec;
  pass.HashTable.fill(slot, key, rec);
  c.words_diff++;

  if (pass.HashTable.half_full()) {
    size_t old_size = pass.HashTable.size();
    if (!pass.HashTable.grow()) {
      Message("Unable to allocate memory for table");
      return nullptr;
    }
    ChangeMem(POINTER_CHARGE * static_cast<int64_t>(pass.HashTable.size()));
    ChangeMem(-POINTER_CHARGE * static_cast<int64_t>(old_size));
  }
  return rec;
}

// `n` more occurrences, in the current document, of the stem of `rec`.
inline void count_occurrence(hash_rec* rec, uint32_t n = 1) {
  Counters& c = pass.c;
  rec->wcnt += n;
  rec->lwcnt += n;
  if (rec->fnum < c.callnum) {
    c.ptrcnt++;
    rec->fcnt++;
    rec->lfcnt++;
    rec->fnum = c.callnum;
  }
}

// A stem as for_each_stem_key gives it: its record, or null after a
// message when memory runs out.
inline hash_rec* count_stem(const WordKey& key, const unsigned char* stem) {
  pass.c.words_read++;
  StemSlot& slot = stem ? pass.HashTable.find(key, stem, stem_text) : pass.HashTable.find_short(key);
  if (!slot.occupied()) [[unlikely]] {
    unsigned char buffer[16];
    return add_stem(slot, key, stem_of(key, stem, buffer));
  }
  hash_rec* rec = slot.value;
  count_occurrence(rec);
  return rec;
}

// A word as for_each_word_key gives it, its stem found through `by_word`
// when it was met before; false after a message when memory runs out.
template <typename StemKey>
inline bool count_word(const KeyedWord& w, const StemKey& stem_key) {
  StemSlot* word_slot = nullptr;
  if (w.len <= 15) {
    StemSlot& slot = pass.by_word.find_short(w.key);
    if (slot.occupied()) [[likely]] {
      if (slot.value) {
        pass.c.words_read++;
        count_occurrence(slot.value);
      }
      return true;
    }
    word_slot = &slot;
  }
  WordKey key;
  unsigned char buffer[STEM_BUFFER_SIZE];
  const unsigned char* stem;
  hash_rec* rec = nullptr;
  if (stem_key(w, key, buffer, stem)) {
    rec = count_stem(key, stem);
    if (!rec) return false;
  }
  if (!word_slot) return true;
  pass.by_word.fill(*word_slot, w.key, rec);
  if (pass.by_word.half_full() && !pass.by_word.grow()) {
    Message("Unable to allocate memory for table");
    return false;
  }
  return true;
}

// Starts the next document of the inverted file, of `l_in` bytes.
void start_doc(size_t l_in) {
  Counters& c = pass.c;
  c.callnum++;
  c.lcallnum++;
  c.inputbytes += static_cast<uint32_t>(l_in);
}

// One document of the inverted file (a paragraph at level 3).
int process_doc(const unsigned char* s_in, size_t l_in) {
  start_doc(l_in);
  bool ok = true;
  if (stems_by_word(stem_method) && pass.by_word.capacity() != 0) {
    const StemTable& words = pass.by_word;
    for_each_word_key<32>(
        s_in, l_in, stem_method,
        [&](const KeyedWord& w) {
          if (w.len <= 15) words.prefetch(w.key);
        },
        [&ok](const KeyedWord& w, const auto& stem_key) {
          if (ok) ok = count_word(w, stem_key);
        });
  } else {
    const StemTable& table = pass.HashTable;
    for_each_stem_key<32>(
        s_in, l_in, stem_method, [&](const WordKey& key) { table.prefetch(key); },
        [&ok](const WordKey& key, const unsigned char* stem) {
          if (ok) ok = count_stem(key, stem) != nullptr;
        });
  }
  if (!ok) return -1;
  chunk_check();
  return 0;
}

// The size estimates of the three index levels, over the sorted stems.
void estimate_sizes() {
  Counters& c = pass.c;
  const double N = c.callnum;
  const double W = c.words_read;
  qv_ullong previous = 0;
  for (const StemSlot& slot : pass.HashTable) {
    const hash_rec* rec = slot.value;
    uint32_t f = rec->fcnt, F = rec->wcnt;
    c.L1_bits += static_cast<qv_ullong>(
        static_cast<int64_t>(truncate_i32((std::log2(N / f) + 1.6) * f + 0.99)));
    c.L1_ohead += BIO_Gamma_Length(f);
    c.L2_bits += BIO_Unary_Length(F);
    c.L2_ohead += BIO_Gamma_Length(F - f + 1);
    c.L3_bits += static_cast<qv_ullong>(static_cast<int64_t>(
        truncate_i32((std::log2(W / (N + static_cast<double>(F))) + 1.6) * F + 0.99)));
    if (c.L1_bits + c.L2_bits < previous)
      RawFatal(
          "ERROR: Inverted file size will probably overflow %d byte unsigned integer\n"
          "       counter in pass 2.\n"
          "       Build aborted.\n",
          8);
    previous = c.L1_bits + c.L2_bits;
  }
}

// Writes ".invf.dict" from the sorted stems; false only when writing an
// opened file failed (a file that cannot be created is passed over).
bool write_dictionary(const char* FileName) {
  Counters& c = pass.c;
  invf_dict_header h{};
  h.lookback = INVF_DICT_LOOKBACK;
  h.dict_size = static_cast<uint32_t>(stems());
  const unsigned char* prev = nullptr;
  for (const StemSlot& slot : pass.HashTable) {
    const hash_rec* rec = slot.value;
    int p = prev ? prefixlen(prev, rec->word) : 0;
    h.total_bytes += rec->word[0] + 1u;
    h.index_string_bytes += rec->word[0] + 2u - p;
    prev = rec->word;
  }
  h.input_bytes = c.inputbytes;
  h.num_of_docs = c.callnum;
  h.static_num_of_docs = c.callnum;
  h.num_of_words = c.words_read;
  h.stem_method = static_cast<uint32_t>(stem_method);

  char path[NAME_BUFFER_SIZE];
  make_name(FileName, INVF_DICT_SUFFIX, path);
  FilePtr f(create_named_file(path, "wb", MAGIC_STEM_DICT, MAGIC_MESSAGE));
  if (!f) return true;
  le::Writer header;
  header.u32(h.lookback).u32(h.dict_size).u32(h.total_bytes).u32(h.index_string_bytes);
  header.u32(h.input_bytes).u32(h.num_of_docs).u32(h.static_num_of_docs);
  header.u32(h.num_of_words).u32(h.stem_method);
  bool ok = header.write(f.get());
  c.outputbytes += static_cast<uint32_t>(header.size());

  unsigned char entry[INVF_DICT_ENTRY_FIXED_BYTES + 255];
  prev = nullptr;
  for (const StemSlot& slot : pass.HashTable) {
    const hash_rec* rec = slot.value;
    int p = prev ? prefixlen(prev, rec->word) : 0;
    int s = rec->word[0] - p;
    entry[0] = static_cast<unsigned char>(p);
    entry[1] = static_cast<unsigned char>(s);
    std::memcpy(entry + 2, rec->word + 1 + p, s);
    le::put_u32(entry + 2 + s, rec->fcnt);
    le::put_u32(entry + 6 + s, rec->wcnt);
    size_t n = INVF_DICT_ENTRY_FIXED_BYTES + s;
    ok = std::fwrite(entry, 1, n, f.get()) == n && ok;
    c.outputbytes += static_cast<uint32_t>(n);
    prev = rec->word;
  }
  ok = close_written(f) && ok;
  if (!ok) report_write_failure(path);
  return ok;
}

void print_statistics() {
  const Counters& c = pass.c;
  qv_ullong l3_bytes = (c.L3_bits + c.L2_bits + c.L1_bits + 7) / 8;
  qv_ullong l3_ohead = (qv_ullong{c.L3_ohead} + c.L2_ohead + c.L1_ohead + 7) / 8;
  qv_ullong l2_bytes = (c.L2_bits + c.L1_bits + 7) / 8;
  qv_ullong l2_ohead = (qv_ullong{c.L2_ohead} + c.L1_ohead + 7) / 8;
  qv_ullong l1_bytes = (c.L1_bits + 7) / 8;
  qv_ullong l1_ohead = (qv_ullong{c.L1_ohead} + 7) / 8;
  const double input = c.inputbytes;
  auto share = [&](const char* fmt, double bytes) { Message(fmt, bytes / 1024, bytes * 100 / input); };

  Message("Chunks written      : %d\n", static_cast<int>(c.ChunksWritten));
  if (InvfLevel == 3) Message("Paragraphs          : %8d\n", static_cast<int>(c.callnum));
  Message("Peak memory usage   : %10.1f Mb\n", c.MaxMemInUse / 1048576.0);
  share("Stems size          : %10.1f kB  %5.2f%%\n", c.outputbytes);
  share("Lev 1 inverted file : %10.1f kB  %5.2f%%\n", static_cast<double>(l1_bytes + l1_ohead));
  share("Lev 2 inverted file : %10.1f kB  %5.2f%%\n", static_cast<double>(l2_bytes + l2_ohead));
  share("Lev 3 inverted file : %10.1f kB  %5.2f%%\n", static_cast<double>(l3_bytes + l3_ohead));
  share("Record addresses    : %10.1f kB  %5.2f%%\n", c.words_diff * 4.0);
}

// Ends the chunk file's bit stream and fills in max_mem.
bool finish_chunk_file() {
  {
    StdioBitWriter w(&pass.chunk_bits);
    gamma_encode(w, 1, nullptr);
  }
  BIO_Stdio_Encode_Done(&pass.chunk_bits);
  FILE* f = pass.chunk_file.get();
  bool ok = std::fseek(f, INVF_CHUNK_MAX_MEM_OFFSET, SEEK_SET) == 0 &&
            le::write_u32(f, pass.c.max_mem);
  return close_written(pass.chunk_file) && ok;
}

// Writes ".invf.chunk.trans": each stem's ordinal by occurrence index.
bool write_num_file(const char* file_name) {
  size_t n = 0;
  for (StemSlot& slot : pass.HashTable) slot.value->fnum = static_cast<uint32_t>(n++);
  char path[NAME_BUFFER_SIZE];
  make_name(file_name, INVF_CHUNK_TRANS_SUFFIX, path);
  FilePtr f(create_named_file(path, "wb", MAGIC_CHUNK_TRANS, MAGIC_MESSAGE));
  if (!f) return true;
  stdio_bitio_state bits;
  BIO_Stdio_Encode_Start(f.get(), &bits);
  {
    StdioBitWriter w(&bits);
    const uint32_t bound = static_cast<uint32_t>(n) + 1;
    for (size_t i = 0; i < n; i++) binary_encode(w, pass.first_occr[i]->fnum + 1, bound, nullptr);
  }
  BIO_Stdio_Encode_Done(&bits);
  bool ok = close_written(f);
  if (!ok) report_write_failure(path);
  return ok;
}

// A front of the pass: finds the stems of each document and counts them,
// in tables of its own numbered from 0 per batch in order of first
// appearance.
//
// The share of a document: for each document of the inverted file in it
// (one, or at level 3 each paragraph), its length and the number of its
// distinct stems (32-bit words, host order), then for each of those stems
// in order of first appearance a word holding its number times 2, plus 1
// when the number is new in the batch; its count in the document; and
// after a new number the stem's str255.
class InversionFront : public BatchFront {
 public:
  bool start() {
    return stems_.create(INITIAL_TABLE_SIZE) &&
           (!stems_by_word(stem_method) || by_word_.create(INITIAL_TABLE_SIZE));
  }

  void begin_batch() override {
    stems_.clear();
    if (by_word_.capacity() != 0) by_word_.clear();
    texts_.clear();
    numbered_.clear();
    stamp_ = 0;
  }
  bool declines_whole_batch() const override { return true; }

  bool run(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>& out) override {
    if (InvfLevel != 3) return add(s_in, l_in, out);
    return for_each_paragraph(s_in, l_in, [&](const unsigned char* p, size_t n) { return add(p, n, out); });
  }

 private:
  static constexpr uint32_t NO_STEM = UINT32_MAX;
  // A number of the batch.
  struct Numbered {
    uint32_t text_at;  // where its stem starts in texts_
    uint32_t stamp;    // the document that last met it (0: none yet)
    uint32_t listed;   // its place in listed_ for that document
    bool fresh;        // not yet in a share
  };
  struct Listed {
    uint32_t number;
    uint32_t count;
    bool fresh;
  };

  const unsigned char* text_of(uint32_t number) const {
    return texts_.data() + numbered_[number].text_at;
  }

  bool add(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>& out) {
    stamp_++;
    listed_.clear();
    const StemWalk walk = for_each_cached_stem<32>(
        s_in, l_in, stem_method, by_word_, NO_STEM, [this](const WordKey& key) { stems_.prefetch(key); },
        [this](const WordKey& key, const unsigned char* stem, uint32_t* number) {
          *number = number_of(key, stem);
          return *number != NO_STEM;
        },
        [this](uint32_t number) { count(number); });
    if (walk != StemWalk::ok) return false;
    const size_t head = out.size();
    out.resize(head + 8);
    const uint32_t len = static_cast<uint32_t>(l_in);
    const uint32_t n = static_cast<uint32_t>(listed_.size());
    std::memcpy(out.data() + head, &len, 4);
    std::memcpy(out.data() + head + 4, &n, 4);
    for (const Listed& e : listed_) {
      const size_t at = out.size();
      const uint32_t word = e.number << 1 | (e.fresh ? 1 : 0);
      const unsigned char* text = text_of(e.number);
      const size_t extra = e.fresh ? str255_size(text) : 0;
      out.resize(at + 8 + extra);
      std::memcpy(out.data() + at, &word, 4);
      std::memcpy(out.data() + at + 4, &e.count, 4);
      if (e.fresh) std::memcpy(out.data() + at + 8, text, extra);
    }
    return true;
  }

  // The number of a stem given as for_each_stem_key gives it, numbered
  // anew when the batch has not met it; NO_STEM when memory runs out.
  uint32_t number_of(const WordKey& key, const unsigned char* stem) {
    unsigned char head[16];
    const unsigned char* s = stem_of(key, stem, head);
    auto text = [this](uint32_t number) { return text_of(number); };
    auto& slot = stem ? stems_.find(key, s, text) : stems_.find_short(key);
    if (slot.occupied()) [[likely]] return slot.value;
    const uint32_t number = static_cast<uint32_t>(numbered_.size());
    numbered_.push_back({static_cast<uint32_t>(texts_.size()), 0, 0, true});
    texts_.insert(texts_.end(), s, s + str255_size(s));
    stems_.fill(slot, key, number);
    if (stems_.half_full() && !stems_.grow()) return NO_STEM;
    return number;
  }

  void count(uint32_t number) {
    Numbered& e = numbered_[number];
    if (e.stamp == stamp_) {
      listed_[e.listed].count++;
      return;
    }
    e.stamp = stamp_;
    e.listed = static_cast<uint32_t>(listed_.size());
    listed_.push_back({number, 1, e.fresh});
    e.fresh = false;
  }

  InlineWordTable<uint32_t> stems_;    // stem to number
  InlineWordTable<uint32_t> by_word_;  // word to number, or NO_STEM
  std::vector<unsigned char> texts_;   // the batch's stems, str255s
  std::vector<Numbered> numbered_;     // by number
  std::vector<Listed> listed_;
  uint32_t stamp_ = 0;
};

std::unique_ptr<BatchFront> make_ivf_1_front() {
  auto front = std::make_unique<InversionFront>();
  if (!front->start()) return nullptr;
  return front;
}

// A document's entries are taken a group at a time: the table slots of the
// group's new numbers are asked for before any is looked up, so that the
// cache misses of a group overlap.
constexpr uint32_t BACK_GROUP = 32;

// Each document counts its stems as one thread would, except that the
// counts of a stem the batch met before wait in its BatchStem until the
// batch ends or a chunk check reads the records: every stem of a document
// is distinct and was in the collection before, so the document adds one
// to the pairs of the chunk for each.
int back_ivf_1(const unsigned char*, size_t, const unsigned char* work, size_t work_len) {
  const unsigned char* at = work;
  const unsigned char* const end = work + work_len;
  std::vector<BatchStem>& stems = pass.batch_stems;
  Counters& c = pass.c;
  const unsigned char* entries[BACK_GROUP];
  WordKey keys[BACK_GROUP];
  while (at < end) {
    uint32_t len, n;
    std::memcpy(&len, at, 4);
    std::memcpy(&n, at + 4, 4);
    at += 8;
    start_doc(len);
    for (uint32_t i = 0; i < n;) {
      const uint32_t m = std::min(BACK_GROUP, n - i);
      for (uint32_t j = 0; j < m; j++) {
        uint32_t word;
        std::memcpy(&word, at, 4);
        entries[j] = at;
        at += 8;
        if (word & 1) {
          keys[j] = word_key(at);
          pass.HashTable.prefetch(keys[j]);
          at += str255_size(at);
        }
      }
      i += m;
      for (uint32_t j = 0; j < m; j++) {
        uint32_t word, count;
        std::memcpy(&word, entries[j], 4);
        std::memcpy(&count, entries[j] + 4, 4);
        const uint32_t local = word >> 1;
        c.words_read += count;
        if (word & 1) {
          const unsigned char* stem = entries[j] + 8;
          // The table compares and keeps 16 bytes, whatever the stem's
          // length.
          unsigned char padded[STEM_BUFFER_SIZE];
          std::memset(padded, 0, 16);
          std::memcpy(padded, stem, str255_size(stem));
          const WordKey& key = keys[j];
          StemSlot& slot = padded[0] > 15 ? pass.HashTable.find(key, padded, stem_text)
                                          : pass.HashTable.find_short(key);
          hash_rec* rec;
          if (slot.occupied()) {
            rec = slot.value;
            count_occurrence(rec, count);
          } else {
            rec = add_stem(slot, key, padded);
            if (!rec) return -1;
            rec->wcnt += count - 1;
            rec->lwcnt += count - 1;
          }
          if (local >= stems.size()) stems.resize(size_t{local} + 1);
          stems[local] = {rec, 0, 0, 0};
          pass.batch_numbers = std::max(pass.batch_numbers, local + 1);
        } else {
          BatchStem& b = stems[local];
          b.occurrences += count;
          b.docs++;
          b.last = c.callnum;
          c.ptrcnt++;
        }
      }
    }
    chunk_check();
  }
  return 0;
}

int back_batch_ivf_1(const unsigned char*, size_t) {
  settle_batch_counts();
  pass.batch_numbers = 0;
  return 0;
}

}  // namespace

const BatchOps ivf_1_batch = {.make_front = make_ivf_1_front, .back = back_ivf_1, .back_batch = back_batch_ivf_1};

void release_ivf_1() {
  pass.chunk_file.reset();
  pass.first_occr.release();
  pass.HashTable.release();
  pass.by_word.release();
  pass.batch_stems = {};
  pass.batch_numbers = 0;
  pass.hr_pool.release();
  pass.Pool.release();
}

int init_ivf_1(const char* file_name) {
  release_ivf_1();
  pass.c = Counters{};
  pass.chunk_file.reset(
      create_file(file_name, INVF_CHUNK_SUFFIX, "wb", MAGIC_CHUNK, MAGIC_MESSAGE));
  if (!pass.chunk_file) {
    std::fprintf(stderr, "Couldn't create file ${basepath}/%s%s\n", file_name, INVF_CHUNK_SUFFIX);
    return -1;
  }
  std::fputs("    ", pass.chunk_file.get());  // max_mem's place, filled in at the end
  BIO_Stdio_Encode_Start(pass.chunk_file.get(), &pass.chunk_bits);

  if (!pass.Pool.start() || !pass.hr_pool.start()) {
    Message("Unable to allocate memory for pool");
    return -1;
  }
  ChangeMem(POOL_BLOCK_CHARGE);
  ChangeMem(RECORD_BLOCK_CHARGE);
  if (!pass.HashTable.create(INITIAL_TABLE_SIZE)) {
    Message("Unable to allocate memory for table");
    return -1;
  }
  ChangeMem(POINTER_CHARGE * static_cast<int64_t>(INITIAL_TABLE_SIZE));
  if (stems_by_word(stem_method) && !pass.by_word.create(INITIAL_TABLE_SIZE)) {
    Message("Unable to allocate memory for table");
    return -1;
  }
  if (!pass.first_occr.allocate(FIRST_OCCR_START)) {
    Message("Unable to allocate memory for first_occur");
    return -1;
  }
  ChangeMem(POINTER_CHARGE * static_cast<int64_t>(FIRST_OCCR_START));
  pass.c.checknum = initial_checknum();
  return 0;
}

int process_ivf_1(const unsigned char* s_in, size_t l_in) {
  if (InvfLevel != 3) return process_doc(s_in, l_in);
  const bool ok = for_each_paragraph(s_in, l_in,
                                     [](const unsigned char* p, size_t n) { return process_doc(p, n) != -1; });
  return ok ? 0 : -1;
}

int done_ivf_1(const char* FileName) {
  PrefixScope prefix("ivf.pass1");
  Counters& c = pass.c;
  pass.by_word.release();

  uint32_t whole = postings_bytes(
      c.callnum, [](const hash_rec* r) { return r->fcnt; },
      [](const hash_rec* r) { return r->wcnt; });
  Message("Mem reqd for 1 chunk: %8u bytes\n", whole);
  if (c.lcallnum != 0) dump_dict(mem_reqd());

  size_t old_size = pass.HashTable.size();
  if (!pass.HashTable.compact()) {
    Message("Out of memory");
    return -1;
  }
  ChangeMem(POINTER_CHARGE * static_cast<int64_t>(stems()));
  ChangeMem(-POINTER_CHARGE * static_cast<int64_t>(old_size));
  // ent_comp: stems are never empty, so their first bytes and then the
  // whole strings order them exactly as `compare` does.
  std::sort(pass.HashTable.begin(), pass.HashTable.end(), [](const StemSlot& x, const StemSlot& y) {
    const hash_rec* a = x.value;
    const hash_rec* b = y.value;
    if (a->word[1] != b->word[1]) return a->word[1] < b->word[1];
    return compare(a->word, b->word) < 0;
  });

  estimate_sizes();
  bool ok = write_dictionary(FileName);
  print_statistics();
  if (!finish_chunk_file()) {
    char path[NAME_BUFFER_SIZE];
    make_name(FileName, INVF_CHUNK_SUFFIX, path);
    report_write_failure(path);
    ok = false;
  }
  ok = write_num_file(FileName) && ok;
  release_ivf_1();
  return ok ? 0 : -1;
}

}  // namespace qv
