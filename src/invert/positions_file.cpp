#include "src/invert/positions_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/le_io.h"
#include "lib/mapped_file.h"
#include "lib/messages.h"
#include "src/collection/word_rule.h"
#include "src/invert/inversion_pass1.h"
#include "src/invert/collection_lists.h"
#include "src/invert/inverted_file.h"
#include "src/text/text_reader.h"

namespace qv {

// ---- reading -----------------------------------------------------------------

void PositionsEnd::at_end(const char*, int) const {
  throw FatalExit(1, std::string("\"") + path + "\" ends inside a list of positions");
}

void PositionListReader::damaged(const char* what) const {
  throw FatalExit(1, std::string("\"") + path_ + "\" " + what);
}

PositionsFile::PositionsFile(const unsigned char* bytes, size_t n, const SkipFileKey& key,
                             const std::string& path)
    : path_(path) {
  if (n < POSITIONS_HEADER_BYTES) damaged("is too short for its header");
  le::Reader r(bytes, n);
  if (r.u32() != MAGIC_INVF_POSITIONS) damaged("has the wrong magic number");
  if (r.u32() != POSITIONS_FILE_VERSION) damaged("is of another version");
  if (SkipFileKey::read(r) != key)
    damaged("belongs to another inverted file");
  const uint64_t list_bytes = r.u64();
  const uint64_t checksum = r.u64();
  if (list_bytes > n - POSITIONS_HEADER_BYTES) damaged("is too short for the lists its header counts");
  if (skip_checksum(bytes + POSITIONS_HEADER_BYTES, n - POSITIONS_HEADER_BYTES) != checksum)
    damaged("fails its checksum");

  level_ = key.InvfLevel;
  lists_ = bytes + POSITIONS_HEADER_BYTES;
  const unsigned char* lengths = lists_ + list_bytes;
  const size_t length_bytes = n - POSITIONS_HEADER_BYTES - static_cast<size_t>(list_bytes);
  // Every length takes a bit at least: a file too short for S of them is
  // refused before anything is allocated for them.
  if (length_bytes < (uint64_t{key.no_of_words} + 7) / 8) damaged("does not hold a length for every list");
  offsets_.resize(size_t{key.no_of_words} + 1);
  MemBitCursor<PositionsEnd> bits(lengths, length_bytes, PositionsEnd{path_.c_str()});
  uint64_t at = 0;
  offsets_[0] = 0;
  for (uint32_t k = 0; k < key.no_of_words; k++) {
    const uint32_t coded = gamma_decode_checked(
        bits, [this](uint64_t zeros) {
          if (zeros > 31) damaged("holds a list length too long for 32 bits");
        },
        nullptr);
    at += coded - 1;
    if (at > list_bytes) damaged("has list lengths beyond its lists");
    offsets_[k + 1] = at;
  }
  if (at != list_bytes) damaged("has list lengths that do not add up to its lists");
  if (bits.bits_left() >= 8) damaged("holds bytes after its list lengths");
}

PositionListReader PositionsFile::list(uint32_t ordinal, uint32_t postings) const {
  if (size_t{ordinal} + 1 >= offsets_.size()) damaged("is asked for a list it does not have");
  const uint64_t start = offsets_[ordinal];
  const unsigned char* list = lists_ + start;
  const size_t n = static_cast<size_t>(offsets_[ordinal + 1] - start);
  if (postings <= POSITIONS_BLOCK_POSTINGS) return PositionListReader(list, n, level_, path_.c_str());
  const uint32_t blocks = (postings - 1) / POSITIONS_BLOCK_POSTINGS + 1;
  MemBitCursor<PositionsEnd> table(list, n, PositionsEnd{path_.c_str()});
  const uint32_t width = gamma_decode_checked(
      table, [this](uint64_t zeros) {
        if (zeros > 5) damaged("holds a block start too wide");
      },
      nullptr);
  if (width > POSITIONS_MAX_START_BITS) damaged("holds a block start too wide");
  const uint64_t starts_bit = n * uint64_t{8} - table.bits_left();
  const uint64_t table_bits = starts_bit + uint64_t{blocks - 1} * width;
  if (table_bits > n * uint64_t{8}) damaged("ends inside its table of block starts");
  const size_t table_bytes = static_cast<size_t>((table_bits + 7) / 8);
  return PositionListReader(list + table_bytes, n - table_bytes, level_, path_.c_str(), list, starts_bit, width,
                            blocks);
}

void PositionsFile::damaged(const char* what) const {
  throw FatalExit(1, "\"" + path_ + "\" " + what);
}

// ---- writing -----------------------------------------------------------------

namespace {

inline uint64_t bytes_hash(const unsigned char* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

// The stems of the dictionary, found by their bytes: one pool of their
// str255s in ordinal order and an open-addressed table of ordinals.
class StemOrdinals {
 public:
  void reserve(uint32_t stems) {
    starts_.reserve(size_t{stems} + 1);
    size_t slots = 16;
    while (slots < 2 * size_t{stems}) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
  }

  // Adds the next stem; false when it is there already.
  bool add(const unsigned char* stem) {
    const size_t n = size_t{stem[0]} + 1;
    const uint32_t ordinal = static_cast<uint32_t>(starts_.size());
    size_t slot = hash(stem) & mask_;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask_)
      if (same(slots_[slot] - 1, stem)) return false;
    starts_.push_back(pool_.size());
    pool_.append(reinterpret_cast<const char*>(stem), n);
    slots_[slot] = ordinal + 1;
    return true;
  }

  // The ordinal of a stem given as a str255; -1 when it is not there.
  int64_t find(const unsigned char* stem) const {
    for (size_t slot = hash(stem) & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_)
      if (same(slots_[slot] - 1, stem)) return slots_[slot] - 1;
    return -1;
  }

 private:
  static size_t hash(const unsigned char* stem) { return static_cast<size_t>(bytes_hash(stem, size_t{stem[0]} + 1)); }
  bool same(uint32_t ordinal, const unsigned char* stem) const {
    const char* s = pool_.data() + starts_[ordinal];
    return static_cast<unsigned char>(s[0]) == stem[0] && std::memcmp(s + 1, stem + 1, stem[0]) == 0;
  }

  std::string pool_;
  std::vector<size_t> starts_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

inline constexpr uint32_t NO_ORDINAL = UINT32_MAX;      // a word whose stem the dictionary lacks
inline constexpr uint32_t NO_STEM = UINT32_MAX - 1;     // a word that gives no stem

// The ordinals of the words a thread has met, by their bytes as they stand
// in the text, so that a word met again is neither folded nor stemmed nor
// looked up. A word of up to 8 bytes is compared where its entry is, a
// longer one in the pool as well. Past a million words it starts again,
// to stay small.
class WordOrdinals {
 public:
  WordOrdinals() { reset(); }

  void prefetch(uint32_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

  // The ordinal of `word`, or null, with the slot where it would go kept
  // for add().
  uint32_t* find(const unsigned char* word, unsigned n, uint32_t h) {
    const uint64_t prefix = prefix_of(word, n);
    for (size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      Entry& e = slots_[slot];
      if (e.length == EMPTY) {
        found_ = &e;
        return nullptr;
      }
      if (e.hash == h && e.length == n && e.prefix == prefix &&
          (n <= 8 || std::memcmp(pool_.data() + e.start, word, n) == 0))
        return &e.ordinal;
    }
  }
  // Fills the slot that the last find() left empty.
  void add(const unsigned char* word, unsigned n, uint32_t h, uint32_t ordinal) {
    *found_ = {prefix_of(word, n), h, ordinal, static_cast<uint32_t>(pool_.size()), n};
    if (n > 8) pool_.append(reinterpret_cast<const char*>(word), n);
    if (++used_ * 2 > slots_.size()) {
      // The pool of a million words of 255 bytes at most stays within the
      // 32-bit starts.
      if (used_ >= MAX_WORDS) {
        reset();
        return;
      }
      grow();
    }
  }

 private:
  static constexpr uint32_t EMPTY = UINT32_MAX;
  static constexpr size_t MAX_WORDS = size_t{1} << 20;
  struct Entry {
    uint64_t prefix;  // the first 8 bytes, zeros after a shorter word
    uint32_t hash;
    uint32_t ordinal;
    uint32_t start;   // in pool_, for a word of more than 8 bytes
    uint32_t length;  // EMPTY: a free slot
  };
  static uint64_t prefix_of(const unsigned char* word, unsigned n) {
    uint64_t prefix = 0;
    std::memcpy(&prefix, word, std::min(n, 8u));
    return prefix;
  }
  void reset() {
    slots_.assign(size_t{1} << 12, Entry{0, 0, 0, 0, EMPTY});
    mask_ = slots_.size() - 1;
    pool_.clear();
    used_ = 0;
  }
  void grow() {
    std::vector<Entry> old(slots_.size() * 2, Entry{0, 0, 0, 0, EMPTY});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.length == EMPTY) continue;
      size_t slot = e.hash & mask_;
      while (slots_[slot].length != EMPTY) slot = (slot + 1) & mask_;
      slots_[slot] = e;
    }
  }

  std::vector<Entry> slots_;
  size_t mask_ = 0;
  std::string pool_;
  size_t used_ = 0;
  Entry* found_ = nullptr;
};

// What a thread that finds the stems of documents keeps from one batch to
// the next.
struct BatchReader {
  std::string document;
  WordOrdinals words;
};

// The coded positions of one stem so far, and where its last posting was.
struct StemPositions {
  std::vector<uint8_t> bytes;
  uint64_t pending = 0;  // bits not yet in `bytes`, right-aligned
  uint32_t pending_bits = 0;  // under 8 between codes
  uint32_t last_doc = 0;
  uint32_t last_position = 0;
  uint32_t in_doc = 0;  // its words in the document being read
  uint32_t postings = 0;
  uint64_t occurrences = 0;
  // Where each block's first posting after the first begins, in bits.
  std::vector<uint64_t> block_starts;
};

// The bit writer over one stem's bytes.
struct StemBitWriter {
  StemPositions* s;
  // n <= 57
  void put_bits(uint64_t v, unsigned n) {
    s->pending = (s->pending << n) | (v & bitio_detail::low_mask(n));
    s->pending_bits += n;
    while (s->pending_bits >= 8) {
      s->pending_bits -= 8;
      s->bytes.push_back(static_cast<uint8_t>(s->pending >> s->pending_bits));
    }
    s->pending &= bitio_detail::low_mask(s->pending_bits);
  }
};
static_assert(BitWriter<StemBitWriter>);

// gamma(x) in two parts, since a code of a 32-bit value takes up to 63 bits.
inline void put_gamma(StemBitWriter& w, uint32_t x) {
  const unsigned zeros = static_cast<unsigned>(bitio_detail::floorlog(x));
  if (zeros > 24) {
    w.put_bits(0, zeros);
    w.put_bits(x, zeros + 1);
    return;
  }
  gamma_encode(w, x, nullptr);
}

// Bits for the byte lengths of the lists, into one byte vector.
struct VectorBitWriter {
  std::vector<uint8_t>* out;
  uint64_t pending = 0;
  uint32_t pending_bits = 0;
  void put_bits(uint64_t v, unsigned n) {
    for (unsigned done = 0; done < n;) {
      const unsigned take = std::min(n - done, 32u);
      const unsigned shift = n - done - take;
      pending = (pending << take) | ((v >> shift) & bitio_detail::low_mask(take));
      pending_bits += take;
      done += take;
      while (pending_bits >= 8) {
        pending_bits -= 8;
        out->push_back(static_cast<uint8_t>(pending >> pending_bits));
      }
      pending &= bitio_detail::low_mask(pending_bits);
    }
  }
  void flush() {
    if (pending_bits) out->push_back(static_cast<uint8_t>(pending << (8 - pending_bits)));
    pending = 0;
    pending_bits = 0;
  }
};

// The ordinals of the index words of some documents, one inverted-file
// document (a paragraph at level 3) after the other.
struct DocumentBatch {
  std::vector<uint32_t> stems;
  std::vector<size_t> doc_ends;  // where each document's words end in `stems`
};

// Words per batch, roughly: enough to make the hand-over cheap, few enough
// that the batches in flight stay small. A batch takes as many documents
// as the documents read so far say make these words, from 1 to 4096.
inline constexpr uint64_t BATCH_WORDS = 1 << 16;
inline constexpr uint32_t BATCH_MAX_DOCUMENTS = 4096;

// Calls fill(first, end, batch, reader) for ranges [first, end) that
// cover the documents 1..`documents` in order, on `threads` threads (each
// with a BatchReader of its own), and consume(batch) for each, in document
// order, on this thread. A failure of either is thrown here once every
// thread has stopped.
template <typename Fill, typename Consume>
void for_each_batch(uint32_t documents, unsigned threads, const Fill& fill, const Consume& consume) {
  // The documents of the next batch, from those read so far.
  uint32_t next_doc = 1;
  uint64_t words_read = 0, documents_read = 0;
  const auto claim = [&](uint32_t* first, uint32_t* end) {
    uint64_t n = 16;
    if (words_read > 0) n = std::clamp<uint64_t>(BATCH_WORDS * documents_read / words_read, 1, BATCH_MAX_DOCUMENTS);
    *first = next_doc;
    *end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{documents} + 1, next_doc + n));
    next_doc = *end;
  };
  if (threads <= 1) {
    DocumentBatch batch;
    BatchReader reader;
    while (next_doc <= documents) {
      uint32_t first, end;
      claim(&first, &end);
      fill(first, end, &batch, &reader);
      words_read += batch.stems.size();
      documents_read += end - first;
      consume(batch);
    }
    return;
  }
  // A ring of slots: batch b fills slot b % slots once batch b - slots has
  // been consumed. A cache line each: the threads filling neighbouring
  // slots would otherwise write their vectors' ends into one line at every
  // word.
  struct alignas(64) Slot {
    DocumentBatch batch;
    bool ready = false;
  };
  const uint32_t slots = 2 * threads;
  std::vector<Slot> ring(slots);
  std::mutex mutex;
  std::condition_variable filled, freed;
  uint32_t next_batch = 0, consumed = 0;
  uint32_t batches = UINT32_MAX;  // known once the last document is claimed
  bool stop = false;
  std::exception_ptr failure;
  const auto fail = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = e;
    stop = true;
    filled.notify_all();
    freed.notify_all();
  };
  const auto work = [&] {
    BatchReader reader;
    for (;;) {
      uint32_t b, first, end;
      {
        std::unique_lock<std::mutex> lock(mutex);
        freed.wait(lock, [&] { return stop || next_doc > documents || next_batch < consumed + slots; });
        if (stop || next_doc > documents) return;
        b = next_batch++;
        claim(&first, &end);
        if (next_doc > documents) {
          batches = next_batch;
          filled.notify_all();
        }
      }
      Slot& slot = ring[b % slots];
      try {
        fill(first, end, &slot.batch, &reader);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      words_read += slot.batch.stems.size();
      documents_read += end - first;
      slot.ready = true;
      filled.notify_all();
    }
  };
  std::vector<std::thread> workers;
  try {
    for (unsigned t = 0; t < threads; t++) workers.emplace_back(work);
  } catch (...) {
    fail(std::current_exception());
  }
  for (uint32_t b = 0;; b++) {
    Slot& slot = ring[b % slots];
    {
      std::unique_lock<std::mutex> lock(mutex);
      filled.wait(lock, [&] { return stop || b >= batches || slot.ready; });
      if (stop || b >= batches) break;
    }
    try {
      consume(slot.batch);
    } catch (...) {
      fail(std::current_exception());
      break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    slot.ready = false;
    consumed++;
    freed.notify_all();
  }
  for (std::thread& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
}

struct StemCounts {
  uint32_t fcnt, wcnt;
};

void write_all(FILE* f, const void* data, size_t n, const std::string& path) {
  if (n && std::fwrite(data, 1, n, f) != n)
    FatalSystemError(1, system_error_number(), path, "Couldn't write \"%s\"", path.c_str());
}

}  // namespace

void write_positions_file(const std::string& dir, const std::string& name, unsigned threads,
                          size_t budget) {
  const std::string chartab_path = collection_file_path(dir, name, CHARTAB_SUFFIX);
  const std::string path = collection_file_path(dir, name, INVF_POSITIONS_SUFFIX);

  CollectionLists collection(dir, name);
  StemDictReader& dict = collection.dict;
  const std::string& dict_path = collection.dict_path;
  const std::string& invf_path = collection.invf_path;
  const invf_file_header& header = collection.header;
  struct stat st;
  if (fstat(fileno(collection.invf_file.get()), &st) != 0)
    FatalError(1, "Cannot tell the size of \"%s\"", invf_path.c_str());
  const uint64_t invf_bytes = static_cast<uint64_t>(st.st_size);
  const uint32_t N = dict.header().num_of_docs;
  const uint32_t S = header.no_of_words;
  const int method = static_cast<int>(dict.header().stem_method);
  const uint32_t level = header.InvfLevel;

  StemOrdinals ordinals;
  ordinals.reserve(S);
  std::vector<StemCounts> counts(S);
  while (dict.next()) {
    if (!ordinals.add(dict.stem())) FatalError(1, "\"%s\" holds a stem twice", dict_path.c_str());
    counts[dict.ordinal()] = {dict.fcnt(), dict.wcnt()};
  }

  unsigned char chartab[CHARTAB_BYTES];
  read_character_table(chartab_path, chartab);
  const WordRule rule = read_word_rule(collection_file_path(dir, name, WORDRULE_SUFFIX));
  TextReader text(dir, name);

  FilePtr out(open_stream(path.c_str(), "wb"));
  if (!out) FatalSystemError(1, errno, path, "Couldn't create \"%s\"", path.c_str());
  const unsigned char no_header[POSITIONS_HEADER_BYTES] = {};
  write_all(out.get(), no_header, sizeof no_header, path);

  std::vector<StemPositions> stems(S);
  std::vector<uint64_t> list_lengths;
  list_lengths.reserve(S);
  std::vector<uint8_t> table;  // a list's block starts
  const auto wrong = [&](const char* what) {
    FatalError(1, "The words of \"%s\" %s \"%s\"", collection_file_path(dir, name, TEXT_SUFFIX).c_str(),
               what, dict_path.c_str());
  };
  const auto stems_of_batch = [&](uint32_t first_doc, uint32_t end_doc, DocumentBatch* batch,
                                  BatchReader* reader) {
    batch->stems.clear();
    batch->doc_ends.clear();
    // Words are looked up 16 at a time, their slots asked for first.
    struct PendingWord {
      const unsigned char* text;
      unsigned length;
      uint32_t hash;
    };
    PendingWord pending[16];
    unsigned pending_words = 0;
    const auto add = [&](const unsigned char* p, size_t n) {
      with_word_rule(rule, chartab, [&](const auto& r) {
        unsigned char stem[STEM_BUFFER_SIZE];
        const auto resolve = [&] {
          for (unsigned i = 0; i < pending_words; i++) {
            const PendingWord& w = pending[i];
            uint32_t k;
            if (const uint32_t* known = reader->words.find(w.text, w.length, w.hash)) {
              k = *known;
            } else {
              if (r.key(w.text, w.length, method, stem)) {
                const int64_t found = ordinals.find(stem);
                k = found < 0 ? NO_ORDINAL : static_cast<uint32_t>(found);
              } else {
                k = NO_STEM;
              }
              reader->words.add(w.text, w.length, w.hash, k);
            }
            if (k != NO_STEM) batch->stems.push_back(k);
          }
          pending_words = 0;
        };
        r.for_each_word(p, n, [&](const unsigned char* word, unsigned length, const unsigned char*) {
          const uint32_t h = static_cast<uint32_t>(bytes_hash(word, length));
          reader->words.prefetch(h);
          pending[pending_words++] = {word, length, h};
          if (pending_words == std::size(pending)) resolve();
        });
        resolve();
      });
      batch->doc_ends.push_back(batch->stems.size());
      return true;
    };
    std::string& document = reader->document;
    for (uint32_t d = first_doc; d < end_doc; d++) {
      text.document(d, &document);
      const auto* p = reinterpret_cast<const unsigned char*>(document.data());
      if (level == 3)
        for_each_paragraph(p, document.size(), add);
      else
        add(p, document.size());
    }
  };

  // Each pass codes the stems [first, end) over every document; when their
  // bytes outgrow the budget the last of them are let go for the next pass.
  uint32_t first = 0;
  uint64_t list_bytes = 0;
  while (first < S) {
    uint32_t end = S;
    size_t held = 0;
    uint32_t doc = 0;
    const auto code_batch = [&](const DocumentBatch& batch) {
      size_t word = 0;
      for (size_t doc_end : batch.doc_ends) {
        doc++;
        const uint32_t* words = batch.stems.data() + word;
        const uint32_t n = static_cast<uint32_t>(doc_end - word);
        word = doc_end;
        // Only level 1 codes a posting's count, which must be known before
        // its first position.
        if (level == 1)
          for (uint32_t at = 0; at < n; at++)
            if (words[at] >= first && words[at] < end) stems[words[at]].in_doc++;
        for (uint32_t at = 0; at < n; at++) {
          // The stems' records and the ends of their bytes are far apart in
          // memory: asked for ahead, the first some words before the
          // second.
          if (at + 16 < n && words[at + 16] < S) __builtin_prefetch(&stems[words[at + 16]]);
          if (at + 8 < n && words[at + 8] < S) {
            const StemPositions& ahead = stems[words[at + 8]];
            __builtin_prefetch(ahead.bytes.data() + ahead.bytes.size(), 1);
          }
          const uint32_t k = words[at];
          if (k < first || k >= end) {
            if (k == NO_ORDINAL) wrong("give a stem that is not in");
            continue;
          }
          StemPositions& s = stems[k];
          StemBitWriter w{&s};
          const size_t before = s.bytes.size();
          if (s.last_doc != doc) {
            if (s.postings > 0 && s.postings % POSITIONS_BLOCK_POSTINGS == 0) {
              s.block_starts.push_back(s.bytes.size() * 8 + s.pending_bits);
              held += sizeof(uint64_t);
            }
            if (level == 1) put_gamma(w, s.in_doc);
            put_gamma(w, at + 1);
            s.last_doc = doc;
            s.postings++;
          } else {
            put_gamma(w, at - s.last_position);
          }
          s.last_position = at;
          s.occurrences++;
          held += s.bytes.size() - before;
        }
        if (level == 1)
          for (uint32_t at = 0; at < n; at++)
            if (words[at] >= first && words[at] < end) stems[words[at]].in_doc = 0;
        // Over budget: the stems at the end of the range go, as many as
        // bring it back to three quarters, but never the range's first.
        if (held > budget) {
          while (held > budget / 4 * 3 && end > first + 1) {
            end--;
            held -= stems[end].bytes.size() + stems[end].block_starts.size() * sizeof(uint64_t);
            stems[end] = StemPositions();
          }
        }
      }
    };
    for_each_batch(text.documents(), threads, stems_of_batch, code_batch);
    if (doc != N) wrong("give another number of documents than");
    for (uint32_t k = first; k < end; k++) {
      StemPositions& s = stems[k];
      if (s.postings != counts[k].fcnt || (level >= 2 && s.occurrences != counts[k].wcnt))
        wrong("give other counts than");
      if (s.pending_bits) s.bytes.push_back(static_cast<uint8_t>(s.pending << (8 - s.pending_bits)));
      table.clear();
      if (s.postings > POSITIONS_BLOCK_POSTINGS) {
        const uint64_t widest = s.block_starts.back();
        const uint32_t width = static_cast<uint32_t>(std::bit_width(widest));
        VectorBitWriter starts{&table};
        gamma_encode(starts, width, nullptr);
        for (uint64_t at : s.block_starts) starts.put_bits(at, width);
        starts.flush();
      }
      const size_t length = table.size() + s.bytes.size();
      if (length >= UINT32_MAX) FatalError(1, "A list of \"%s\" is too long", path.c_str());
      write_all(out.get(), table.data(), table.size(), path);
      write_all(out.get(), s.bytes.data(), s.bytes.size(), path);
      list_lengths.push_back(length);
      list_bytes += length;
      stems[k] = StemPositions();
    }
    first = end;
  }

  std::vector<uint8_t> length_bytes;
  VectorBitWriter lengths{&length_bytes};
  for (uint64_t n : list_lengths) gamma_encode(lengths, static_cast<uint32_t>(n + 1), nullptr);
  lengths.flush();
  write_all(out.get(), length_bytes.data(), length_bytes.size(), path);
  if (std::fflush(out.get()) != 0)
    FatalSystemError(1, system_error_number(), path, "Couldn't write \"%s\"", path.c_str());

  // The checksum covers what is written above; it is taken from the file
  // itself, which is still in memory.
  uint64_t checksum;
  {
    MappedFile written;
    if (!written.open(path.c_str()))
      FatalSystemError(1, errno, path, "Unable to map \"%s\"", path.c_str());
    checksum = skip_checksum(written.data() + POSITIONS_HEADER_BYTES, written.size() - POSITIONS_HEADER_BYTES);
  }
  le::Writer head;
  head.u32(MAGIC_INVF_POSITIONS).u32(POSITIONS_FILE_VERSION);
  SkipFileKey{S, N, header.no_of_ptrs, level, invf_bytes}.write(head);
  head.u64(list_bytes).u64(checksum);
  bool written = std::fseek(out.get(), 0, SEEK_SET) == 0 && head.write(out.get());
  written = written && std::fflush(out.get()) == 0 && ::fsync(fileno(out.get())) == 0;
  if (!close_written(out) || !written)
    FatalSystemError(1, system_error_number(), path, "Couldn't write \"%s\"", path.c_str());
}

}  // namespace qv
