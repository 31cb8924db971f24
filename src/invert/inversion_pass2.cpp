// The pass "ivf.pass2": inverts the documents chunk by chunk in memory,
// merges the chunks into the working inverted file, and compacts it into
// ".invf" and ".invf.idx" (layouts in src/invert/inverted_file.h). This file holds
// the stem table, the documents and the pass's entries; the state records
// and the files of the pass are described in inversion_pass2_state.h.
#include "src/invert/inversion_pass2.h"

#include <cmath>

#include "lib/bitio_m_mems.h"
#include "src/invert/inversion_pass2_state.h"

namespace qv {

namespace ivf_pass2 {
namespace {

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

// ---- documents ----------------------------------------------------------------------

// Writes the gap x of a stem's first posting in the document at the
// writer's position: (x - 1) >> lg zeros, a one, the lg low bits of x - 1,
// and with counts a one bit (a count of 1 in unary). Pieces of at most 57
// bits keep to the writer's word path.
inline void put_first_posting(MemsBitWriter& out, uint64_t zeros, unsigned lg, uint32_t low,
                              bool counts) {
  for (; zeros > 57; zeros -= 57) out.put_bits(0, 57);
  uint64_t code = (uint64_t{1} << lg) | low;
  unsigned len = lg + 1;
  if (counts) {
    code = (code << 1) | 1;
    len++;
  }
  if (zeros + len <= 57) {
    out.put_bits(code, static_cast<unsigned>(zeros + len));
  } else {
    out.put_bits(0, static_cast<unsigned>(zeros));
    out.put_bits(code, len);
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

// A document's weight is the sum of (count x idf)^2 over its stems in
// increasing ordinal order; both ways of posting add its terms here, so
// that their sums agree to the bit.
inline float add_weight(float sum, uint32_t count, float idf) {
  const float term = static_cast<float>(count) * idf;
  return sum + term * term;
}

bool write_weight(float weight) {
  IvfPass2& p = *pass;
  if (le::write_f32(p.weight.get(), weight)) return true;
  SystemMessage(system_error_number(), p.path.weight.c_str(), "Unable to write \"%s\"", p.path.weight.c_str());
  return false;
}

// The weight of the document whose stems' ordinals, one per occurrence,
// are the `used` at `list`, which it sorts.
float weight_of_ordinals(uint32_t* list, size_t used) {
  std::sort(list, list + used);
  float sum = 0;
  for (size_t i = 0; i < used;) {
    size_t j = i + 1;
    while (j < used && list[j] == list[i]) j++;
    sum = add_weight(sum, static_cast<uint32_t>(j - i), pass->idf[list[i]]);
    i = j;
  }
  return sum;
}

// Calls take(k) for the ordinal k of each stem of the `l_in` bytes at
// `s_in`, in document order, through the word cache `by_word` where the
// stemming method has one. A stem that `stems` lacks is fatal, or with
// `declines` makes the result false; so is a cache that cannot grow.
template <int Batch, typename Take>
bool ordinals_of(const unsigned char* s_in, size_t l_in, int method,
                 InlineWordTable<stem_entry>& stems, InlineWordTable<uint32_t>& by_word,
                 bool declines, Take&& take) {
  bool ok = true;
  // NO_ORDINAL for the empty stem, which is not indexed.
  auto ordinal_of = [&](const WordKey& key, const unsigned char* stem) {
    if ((key.k0 & 0xFF) == 0) return NO_ORDINAL;
    const auto& slot = stem ? stems.find(key, stem, long_stem) : stems.find_short(key);
    if (!slot.occupied()) {
      if (!declines) documents_differ();
      ok = false;
      return NO_ORDINAL;
    }
    return slot.value.ordinal;
  };
  auto resolve = [&](const WordKey& key, const unsigned char* stem, uint32_t* k) {
    *k = ordinal_of(key, stem);
    return ok;
  };
  auto prefetch = [&stems](const WordKey& key) { stems.prefetch(key); };
  const StemWalk walk = for_each_cached_stem<Batch>(s_in, l_in, method, by_word, NO_ORDINAL, prefetch,
                                                    resolve, take);
  if (walk == StemWalk::cache_full && !declines) FatalError(1, "No memory for the stem table");
  return walk == StemWalk::ok;
}

constexpr int BATCH = 32;

// Posts the next document of the inverted file, whose stems' ordinals
// `source(take)` hands to take(k) in document order.
template <typename Source>
int post_document(Source&& source) {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  if (c.docs_left == 0) start_chunk();
  const uint32_t doc = ++c.callnum;
  const bool counts = p.counts;
  const bool weights = MakeWeights != 0;
  word_rec* const words = p.words.get();
  const uint8_t* const lg_bs = p.lg_bs.get();
  uint8_t* const buf = p.MemoryBuffer.get();
  const uint32_t buf_bytes = static_cast<uint32_t>(p.MemBufSize);
  size_t listed = 0;
  bool ok = true;
  // Three steps, each over a batch of stems, so that the cache misses of
  // a batch overlap: the table slots are asked for while the words are
  // keyed; the stems' records while the ordinals are found; and the bytes
  // where their codes go before any is written. Postings are written in
  // document order.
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
      mems_bitio_state at{buf, w.ptr, buf_bytes};
      MemsBitWriter out(&at);
      put_first_posting(out, zeros, lg, (gap - 1) & ((1u << lg) - 1), counts);
      w.ptr += static_cast<uint32_t>(zeros + 1 + lg + counts);
      w.last = doc;
      c.no_of_ptrs++;
    } else if (counts) {
      // One more occurrence: the count's final one becomes a zero, and a
      // one follows it.
      mems_bitio_state at{buf, w.ptr - 1, buf_bytes};
      MemsBitWriter out(&at);
      out.put_bits(1, 2);
      w.ptr++;
    }
    if (weights && ok) ok = add_to_word_list(listed, k);
  };
  auto post_batch = [&] {
    for (int i = 0; i < found; i++) __builtin_prefetch(buf + (words[ordinals[i]].ptr >> 3), 1);
    for (int i = 0; i < found; i++) post(ordinals[i]);
    found = 0;
  };
  auto take = [&](uint32_t k) {
    __builtin_prefetch(&words[k], 1);
    ordinals[found++] = k;
    if (found == BATCH) post_batch();
  };
  source(take);
  post_batch();
  if (!ok) return -1;
  if (weights && !write_weight(weight_of_ordinals(p.word_list.get(), listed))) return -1;
  if (--c.docs_left == 0) end_chunk();
  return 0;
}

// The share of a document of the inverted file that a front leaves: the
// number n of its distinct stems, its weight (a float, only when weights
// are made), then for each stem its ordinal and its occurrences in the
// document; 32-bit words in host order. The stems come in the order of
// their first occurrences, or of their ordinals when weights are made.
struct StemCount {
  uint32_t ordinal;
  uint32_t occurrences;
};

// Writes the code of a stem's posting for a document that holds it
// `occurrences` times at the writer's position: the gap as in
// put_first_posting, and with counts the occurrences in unary.
inline void put_posting(MemsBitWriter& out, uint64_t zeros, unsigned lg, uint32_t low, bool counts,
                        uint32_t occurrences) {
  put_first_posting(out, zeros, lg, low, counts && occurrences == 1);
  if (!counts || occurrences == 1) return;
  uint64_t more = occurrences - 1;  // zeros before the count's final one
  for (; more > 56; more -= 57) out.put_bits(0, 57);
  out.put_bits(1, static_cast<unsigned>(more + 1));
}

// Posts the next document of the inverted file from its `n` distinct stems
// at `stems` (a front's share, so not aligned), and writes `weight` when
// weights are made. The bits are those that post_document writes for the
// same stems one occurrence at a time.
int post_counted_document(const unsigned char* stems, uint32_t n, float weight) {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  if (c.docs_left == 0) start_chunk();
  const uint32_t doc = ++c.callnum;
  const bool counts = p.counts;
  word_rec* const words = p.words.get();
  const uint8_t* const lg_bs = p.lg_bs.get();
  uint8_t* const buf = p.MemoryBuffer.get();
  const uint32_t buf_bytes = static_cast<uint32_t>(p.MemBufSize);
  auto stem_at = [stems](uint32_t i) {
    StemCount s;
    std::memcpy(&s, stems + size_t{i} * sizeof(StemCount), sizeof s);
    return s;
  };
  // The misses overlap as in post_document, here in a rolling window: a
  // stem's records are asked for 2 x AHEAD stems before it is written, and
  // the bytes where its code goes AHEAD stems before.
  constexpr uint32_t AHEAD = 16;
  auto ask_records = [&](uint32_t i) {
    const uint32_t k = stem_at(i).ordinal;
    __builtin_prefetch(&words[k], 1);
    __builtin_prefetch(&lg_bs[k]);
  };
  auto ask_bytes = [&](uint32_t i) { __builtin_prefetch(buf + (words[stem_at(i).ordinal].ptr >> 3), 1); };
  for (uint32_t i = 0; i < std::min(n, 2 * AHEAD); i++) ask_records(i);
  for (uint32_t i = 0; i < std::min(n, AHEAD); i++) ask_bytes(i);
  for (uint32_t i = 0; i < n; i++) {
    if (i + 2 * AHEAD < n) ask_records(i + 2 * AHEAD);
    if (i + AHEAD < n) ask_bytes(i + AHEAD);
    const StemCount s = stem_at(i);
    word_rec& w = words[s.ordinal];
    if (w.occurrences < s.occurrences || s.occurrences == 0 || w.left == 0 || w.last >= doc)
      documents_differ();
    w.occurrences -= s.occurrences;
    w.left--;
    const uint32_t gap = doc - w.last;
    const unsigned lg = lg_bs[s.ordinal];
    const uint64_t zeros = (gap - 1) >> lg;
    mems_bitio_state at{buf, w.ptr, buf_bytes};
    MemsBitWriter out(&at);
    put_posting(out, zeros, lg, (gap - 1) & ((1u << lg) - 1), counts, s.occurrences);
    w.ptr += static_cast<uint32_t>(zeros + 1 + lg + (counts ? s.occurrences : 0));
    w.last = doc;
  }
  c.no_of_ptrs += n;
  if (MakeWeights && !write_weight(weight)) return -1;
  if (--c.docs_left == 0) end_chunk();
  return 0;
}

int process_doc(const unsigned char* s_in, size_t l_in) {
  IvfPass2& p = *pass;
  return post_document([&](auto& take) {
    ordinals_of<BATCH>(s_in, l_in, p.method, p.stems, p.by_word, false, take);
  });
}

// At level 3, the number of paragraphs of the document goes to ".invf.paragraph".
int write_paragraphs(uint32_t paragraphs) {
  if (!le::write_u32(pass->paragraph.get(), paragraphs)) {
    SystemMessage(system_error_number(), pass->path.paragraph.c_str(), "Unable to write \"%s\"", pass->path.paragraph.c_str());
    return -1;
  }
  return 0;
}

// A front of the pass: finds the ordinals of a document's stems, with a
// word cache of its own, in the stem table that init made and that stays
// as it is. A document with a stem that the table lacks is left to
// process_ivf_2, which reports it.
class InvertFront : public BatchFront {
 public:
  bool start() { return !stems_by_word(pass->method) || by_word_.create(INITIAL_TABLE_SIZE); }

  // The share: for each document of the inverted file in it (one, or at
  // level 3 each paragraph), its stems counted as StemCount's comment says.
  bool run(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>& out) override {
    if (InvfLevel != 3) return add(s_in, l_in, out);
    return for_each_paragraph(s_in, l_in, [&](const unsigned char* p, size_t n) { return add(p, n, out); });
  }

 private:
  // Counting a document's stems here, on the front's thread, leaves the
  // back one code to write per distinct stem instead of one per occurrence.
  // A weight sums over the stems in ordinal order, so only then are they
  // sorted.
  bool add(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>& out) {
    ordinals_.clear();
    if (!ordinals_of<BATCH>(s_in, l_in, pass->method, pass->stems, by_word_, true,
                            [&](uint32_t k) { ordinals_.push_back(k); }))
      return false;
    count_stems();
    if (MakeWeights)
      std::sort(counted_.begin(), counted_.end(),
                [](const StemCount& a, const StemCount& b) { return a.ordinal < b.ordinal; });
    const uint32_t n = static_cast<uint32_t>(counted_.size());
    const size_t head = MakeWeights ? 8 : 4;
    const size_t at = out.size();
    out.resize(at + head + size_t{n} * sizeof(StemCount));
    std::memcpy(out.data() + at, &n, 4);
    if (MakeWeights) {
      float weight = 0;
      for (const StemCount& s : counted_) weight = add_weight(weight, s.occurrences, pass->idf[s.ordinal]);
      std::memcpy(out.data() + at + 4, &weight, 4);
    }
    if (n) std::memcpy(out.data() + at + head, counted_.data(), size_t{n} * sizeof(StemCount));
    return true;
  }

  // Counts the ordinals into counted_, through an open-addressing table
  // with at least twice the slots of the document's occurrences.
  void count_stems() {
    unsigned bits = 4;
    while ((size_t{1} << bits) < 2 * ordinals_.size()) bits++;
    const size_t mask = (size_t{1} << bits) - 1;
    slots_.assign(mask + 1, NO_SLOT);
    counted_.clear();
    for (const uint32_t k : ordinals_) {
      size_t i = static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits));
      while (slots_[i] != NO_SLOT && counted_[slots_[i]].ordinal != k) i = (i + 1) & mask;
      if (slots_[i] == NO_SLOT) {
        slots_[i] = static_cast<uint32_t>(counted_.size());
        counted_.push_back({k, 1});
      } else {
        counted_[slots_[i]].occurrences++;
      }
    }
  }

  static constexpr uint32_t NO_SLOT = UINT32_MAX;
  InlineWordTable<uint32_t> by_word_;
  // Reused from document to document, so that they stop growing early.
  std::vector<uint32_t> ordinals_;   // the document's, one per occurrence
  std::vector<uint32_t> slots_;      // the table: an index into counted_, or NO_SLOT
  std::vector<StemCount> counted_;   // the distinct stems
};

std::unique_ptr<BatchFront> make_ivf_2_front() {
  auto front = std::make_unique<InvertFront>();
  if (!front->start()) return nullptr;
  return front;
}

int back_ivf_2(const unsigned char*, size_t, const unsigned char* work, size_t work_len) {
  const unsigned char* at = work;
  const unsigned char* const end = work + work_len;
  const size_t head = MakeWeights ? 8 : 4;
  uint32_t paragraphs = 0;
  while (at < end) {
    uint32_t n;
    float weight = 0;
    std::memcpy(&n, at, 4);
    if (MakeWeights) std::memcpy(&weight, at + 4, 4);
    const unsigned char* stems = at + head;
    at = stems + size_t{n} * sizeof(StemCount);
    if (post_counted_document(stems, n, weight) == -1) return -1;
    paragraphs++;
  }
  return InvfLevel == 3 ? write_paragraphs(paragraphs) : 0;
}

}  // namespace
}  // namespace ivf_pass2

using namespace ivf_pass2;

const BatchOps ivf_2_batch = {make_ivf_2_front, back_ivf_2};

void release_ivf_2() { pass.reset(); }

int init_ivf_2(const char* file_name) {
  pass.emplace();
  IvfPass2& p = *pass;
  Counters& c = p.c;
  p.counts = InvfLevel >= 2;
  p.overlap_merges = build_threads > 1;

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
  if (p.overlap_merges) {
    if (!p.spare.chunk_table.allocate(table)) {
      Message("No memory for the chunk descriptors");
      return -1;
    }
    c.totalDbytes += table * sizeof(chunk);
  }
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
  if (stems_by_word(p.method) && !p.by_word.create(INITIAL_TABLE_SIZE)) {
    Message("No memory for the stem table");
    return -1;
  }
  return 0;
}

int process_ivf_2(const unsigned char* s_in, size_t l_in) {
  if (InvfLevel != 3) return process_doc(s_in, l_in);
  uint32_t paragraphs = 0;
  const bool ok = for_each_paragraph(s_in, l_in, [&](const unsigned char* p, size_t n) {
    paragraphs++;
    return process_doc(p, n) != -1;
  });
  return ok ? write_paragraphs(paragraphs) : -1;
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
  wait_for_merge();
  for (XBuffer<uint8_t>* buffer : {&p.MemoryBuffer, &p.spare.MemoryBuffer}) {
    if (!*buffer) continue;
    buffer->release();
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
