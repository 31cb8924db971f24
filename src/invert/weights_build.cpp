#include "src/invert/weights_build.h"

#include <algorithm>
#include <barrier>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "lib/bitio_m_mem.h"
#include "lib/bitio_m_stdio.h"
#include "lib/le_io.h"
#include "lib/mapped_file.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/invert/inverted_file.h"
#include "src/invert/stem_dict.h"
#include "src/invert/weights.h"
#include "src/text/text_format.h"

namespace qv {

namespace {

// The header of ".invf". Read here rather than by read_invf_file_header,
// which refuses a skipped file outright: this command declines it with its
// own message and status 0.
void read_invf_header(FILE* f, const char* path, invf_file_header* h) {
  std::vector<unsigned char> bytes;
  if (!le::read_record(f, INVF_FILE_HEADER_BYTES, &bytes))
    FatalError(1, "\"%s\" is truncated", path);
  le::Reader r(bytes);
  h->no_of_words = r.u32();
  h->no_of_ptrs = r.u32();
  h->skip_mode = r.u32();
  for (uint32_t& p : h->params) p = r.u32();
  h->InvfLevel = r.u32();
}

// One run: the collection, the bucket width, and the document counts of
// ".invf.dict", read when first asked for (again while they are 0).
struct WeightsRun {
  const char* name;
  uint8_t bits;
  unsigned threads;
  size_t round_postings;
  uint32_t num_para = 0;
  uint32_t static_num_of_docs = 0;
};

void read_dict_counts(WeightsRun& run) {
  char path[NAME_BUFFER_SIZE];
  make_name(run.name, INVF_DICT_SUFFIX, path);
  FilePtr f(open_named_file(path, "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  invf_dict_header h;
  read_invf_dict_header(f.get(), path, &h);
  run.num_para = h.num_of_docs;
  run.static_num_of_docs = h.static_num_of_docs;
}

uint32_t num_para(WeightsRun& run) {
  if (run.num_para == 0) read_dict_counts(run);
  return run.num_para;
}

uint32_t static_num_of_docs(WeightsRun& run) {
  if (run.static_num_of_docs == 0) read_dict_counts(run);
  return run.static_num_of_docs;
}

[[noreturn]] void write_failed(const char* path) {
  FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path);
}
[[noreturn]] void ended_early(const char* path) { FatalError(1, "Unexpected end of \"%s\"", path); }

uint32_t read_u32_or_fail(FILE* f, const char* path) {
  uint32_t v;
  if (!le::read_u32(f, &v)) ended_early(path);
  return v;
}

// Reads the stored values of ".weight" one by one, in blocks.
class WeightReader {
 public:
  WeightReader(FILE* f, const char* path) : f_(f), path_(path) {}
  float next() {
    if (pos_ == got_) {
      got_ = std::fread(bytes_, 4, sizeof bytes_ / 4, f_);
      pos_ = 0;
      if (got_ == 0) ended_early(path_);
    }
    return le::get_f32(bytes_ + 4 * pos_++);
  }
  // Reading starts again just after the magic.
  void rewind() {
    if (std::fseek(f_, 4, SEEK_SET) != 0) FatalError(1, "Unable to seek in \"%s\"", path_);
    pos_ = got_ = 0;
  }

 private:
  FILE* f_;
  const char* path_;
  unsigned char bytes_[64 * 1024];
  size_t pos_ = 0, got_ = 0;
};

// Buffered little-endian output with every write checked.
class RecordWriter {
 public:
  RecordWriter(FILE* f, const char* path) : f_(f), path_(path) {}
  void u32(uint32_t v) { le::put_u32(room(4), v); }
  void f32(float v) { le::put_f32(room(4), v); }
  void flush() {
    if (used_ != 0 && std::fwrite(bytes_, 1, used_, f_) != used_) write_failed(path_);
    used_ = 0;
  }

 private:
  unsigned char* room(size_t n) {
    if (used_ + n > sizeof bytes_) flush();
    unsigned char* p = bytes_ + used_;
    used_ += n;
    return p;
  }
  FILE* f_;
  const char* path_;
  unsigned char bytes_[64 * 1024];
  size_t used_ = 0;
};

}  // namespace

void add_list_shares(StdioBitReader& r, uint32_t b, uint32_t fcnt, float idf, float* weights,
                     uint32_t documents, uint32_t stem, const char* path) {
  uint64_t CurrDoc = 0;
  // The postings are decoded a group at a time and their documents'
  // weights asked for before any is added to, so that the cache misses of
  // a group overlap.
  constexpr uint32_t GROUP = 64;
  uint32_t docs[GROUP];
  double terms[GROUP];
  for (uint32_t k = 0; k < fcnt; k += GROUP) {
    const uint32_t m = std::min(GROUP, fcnt - k);
    for (uint32_t j = 0; j < m; j++) {
      CurrDoc += bblock_decode(r, b, nullptr);
      // A damaged list must not write outside the accumulator.
      if (CurrDoc > documents || CurrDoc == 0)
        FatalError(1, "Document %llu of stem %u is out of range in \"%s\"",
                   static_cast<unsigned long long>(CurrDoc), stem, path);
      docs[j] = static_cast<uint32_t>(CurrDoc - 1);
      terms[j] = static_cast<double>(gamma_decode(r, nullptr)) * idf;
      __builtin_prefetch(&weights[docs[j]], 1);
    }
    for (uint32_t j = 0; j < m; j++) {
      float& w = weights[docs[j]];
      w = static_cast<float>(w + terms[j] * terms[j]);
    }
  }
}

namespace {

// The exact weights are formed in rounds of whole lists; a round closes
// once it holds `round_postings` postings or ROUND_LISTS lists. In a round
// the threads first decode its lists, each thread a run of consecutive
// lists, into the round's buffer: a posting's document and count at the
// list's place. Then each thread adds the shares of the documents of its
// own range, list after list, so that every weight forms its sum in list
// order as one thread would. The rounds' boundaries do not depend on the
// threads, nor does any file.
constexpr uint32_t ROUND_LISTS = 1u << 16;

// A list of the current round.
struct RoundList {
  uint32_t fcnt;
  uint32_t b;
  float idf;
  uint32_t offset;  // its first byte, from ".invf.idx"
  uint64_t end;     // the byte after its last, once decoded
  size_t first;     // its first posting in the round's buffer
};

// Thrown by a list's bit cursor at the end of ".invf"; a decoding thread
// keeps it as its failure.
struct ListCut {};
struct ListCutEnd {
  [[noreturn]] void at_end(const char*, int) const { throw ListCut{}; }
};

// The first list of a thread's run that it could not decode.
struct DecodeFailure {
  enum Kind { NONE, OUT_OF_RANGE, CUT } kind = NONE;
  size_t list = 0;  // in the round
  uint64_t doc = 0; // the document out of range
};

// A pool of threads that run each phase of a round with the calling
// thread, which is worker 0. The barriers are made once the threads are
// started, for as many as could be; the threads wait for them first.
class SharePool {
 public:
  explicit SharePool(unsigned threads) {
    for (unsigned i = 1; i < threads; i++) {
      try {
        threads_.emplace_back([this, i] { serve(i); });
      } catch (...) {
        break;  // fewer threads then
      }
    }
    workers_ = static_cast<unsigned>(threads_.size()) + 1;
    start_ = std::make_unique<std::barrier<>>(workers_);
    done_ = std::make_unique<std::barrier<>>(workers_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
  }
  ~SharePool() {
    if (threads_.empty()) return;
    stopping_ = true;
    start_->arrive_and_wait();
    for (std::thread& t : threads_) t.join();
  }
  SharePool(const SharePool&) = delete;
  SharePool& operator=(const SharePool&) = delete;

  unsigned workers() const { return workers_; }

  // Runs work(w) for every worker w, the caller's share as worker 0, and
  // returns when all are done. `work` must not throw.
  template <typename Work>
  void run(Work& work) {
    job_ = [](void* w, unsigned worker) { (*static_cast<Work*>(w))(worker); };
    job_context_ = &work;
    if (workers_ > 1) start_->arrive_and_wait();
    work(0u);
    if (workers_ > 1) done_->arrive_and_wait();
  }

 private:
  void serve(unsigned worker) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_cv_.wait(lock, [this] { return ready_; });
    }
    for (;;) {
      start_->arrive_and_wait();
      if (stopping_) return;
      job_(job_context_, worker);
      done_->arrive_and_wait();
    }
  }

  std::vector<std::thread> threads_;
  unsigned workers_ = 1;
  std::unique_ptr<std::barrier<>> start_, done_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  // The job and the stop are written before the start barrier, which
  // orders them before the threads read them.
  void (*job_)(void*, unsigned) = nullptr;
  void* job_context_ = nullptr;
  bool stopping_ = false;
};

// Decodes `list`, the round's j-th, from the mapped ".invf" into `docs`
// (from 0) and `counts`, and cuts it at the documents' ranges: cut[t] is
// the first of its postings whose document is at least range_start[t], for
// t from 0 to `ranges`. False, with `failure` set, for a list that runs
// past the file or names a document outside [1, documents].
bool decode_list(const MappedFile& invf, RoundList& list, size_t j, uint32_t documents,
                 const uint32_t* range_start, unsigned ranges, uint32_t* docs, uint32_t* counts,
                 uint32_t* cut, DecodeFailure& failure) {
  const size_t at = std::min<size_t>(list.offset, invf.size());
  const uint8_t* start = invf.data() + at;
  MemBitCursor<ListCutEnd> r(start, invf.size() - at);
  const BinaryBound bb(list.b);
  uint64_t CurrDoc = 0;
  unsigned t = 0;
  try {
    for (uint32_t k = 0; k < list.fcnt; k++) {
      CurrDoc += bblock_decode(r, bb, nullptr);
      if (CurrDoc > documents || CurrDoc == 0) {
        failure = {DecodeFailure::OUT_OF_RANGE, j, CurrDoc};
        return false;
      }
      const uint32_t doc = static_cast<uint32_t>(CurrDoc - 1);
      while (t <= ranges && doc >= range_start[t]) cut[t++] = k;
      docs[k] = doc;
      counts[k] = gamma_decode(r, nullptr);
    }
  } catch (const ListCut&) {
    failure = {DecodeFailure::CUT, j, 0};
    return false;
  }
  for (; t <= ranges; t++) cut[t] = list.fcnt;
  list.end = at + (r.tell(start) + 7) / 8;
  return true;
}

// Refuses a count of documents that the text index cannot hold, before
// memory is taken for it: the documents of the inverted file are those of
// ".text.idx", or at level 3 their paragraphs, which ".invf.paragraph"
// counts.
// The header of the open ".text.idx".
compressed_text_header read_text_index_header(FILE* idx) {
  std::vector<unsigned char> bytes;
  if (!le::read_record(idx, COMPRESSED_TEXT_HEADER_SIZE, &bytes))
    FatalError(1, "Unable to read header of index file");
  le::Reader r(bytes);
  compressed_text_header cth;
  get_compressed_text_header(r, &cth);
  return cth;
}

void check_document_count(WeightsRun& run) {
  const uint32_t NumPara = num_para(run);
  char idx_path[NAME_BUFFER_SIZE], para_path[NAME_BUFFER_SIZE];
  make_name(run.name, TEXT_IDX_SUFFIX, idx_path);
  make_name(run.name, INVF_PARAGRAPH_SUFFIX, para_path);
  FilePtr idx(open_named_file(idx_path, "rb", MAGIC_TEXT_IDX, MAGIC_FATAL));
  const compressed_text_header cth = read_text_index_header(idx.get());
  if (cth.num_of_docs == NumPara) return;
  FilePtr para(open_named_file(para_path, "rb", MAGIC_INVF_PARAGRAPH, MAGIC_FATAL));
  uint64_t paragraphs = 0;
  for (uint32_t i = 0; i < cth.num_of_docs && paragraphs < NumPara; i++)
    paragraphs += read_u32_or_fail(para.get(), para_path);
  if (paragraphs < NumPara)
    FatalError(1, "The inverted file's %u documents are more than \"%s\" and \"%s\" hold", NumPara,
               idx_path, para_path);
}

// ".weight", unless there is one already.
void write_exact_weights(WeightsRun& run) {
  const uint32_t NumPara = num_para(run);
  const uint32_t StaticNumOfDocs = static_num_of_docs(run);
  const char* name = run.name;
  char weight_path[NAME_BUFFER_SIZE];
  make_name(name, WEIGHT_SUFFIX, weight_path);
  {
    FilePtr existing(open_named_file(weight_path, "rb", MAGIC_WEIGHTS, MAGIC_SILENT));
    if (existing) return;
  }

  const double logN = std::log(static_cast<double>(NumPara));
  Message("The file \"%s.weight\" does not exist.", name);
  Message("Building the weight data from the file \"%s.invf\".", name);
  check_document_count(run);

  XBuffer<float> DocWeights;
  if (!DocWeights.allocate(size_t{NumPara} + 1)) FatalError(1, "No memory for doc weights");
  std::memset(DocWeights.get(), 0, (size_t{NumPara} + 1) * sizeof(float));

  char dict_path[NAME_BUFFER_SIZE], idx_path[NAME_BUFFER_SIZE], invf_path[NAME_BUFFER_SIZE];
  make_name(name, INVF_DICT_SUFFIX, dict_path);
  make_name(name, INVF_IDX_SUFFIX, idx_path);
  make_name(name, INVF_SUFFIX, invf_path);
  FilePtr dict(open_named_file(dict_path, "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  StemDictReader stems(dict.get(), dict_path);
  FilePtr idx(open_named_file(idx_path, "rb", MAGIC_INVF_IDX, MAGIC_FATAL));
  FilePtr invf(open_named_file(invf_path, "rb", MAGIC_INVF, MAGIC_FATAL));
  invf_file_header ifh;
  read_invf_header(invf.get(), invf_path, &ifh);

  if (ifh.skip_mode != 0) FatalError(0, "Can't make weights file from a skipped inverted file.");
  if (ifh.InvfLevel == 1) FatalError(0, "Can't make weights file from level 1 inverted file.");

  // Each list starts on a byte boundary, where the one before ended (its
  // last byte's unused bits dropped), which must be where the list index
  // puts it.
  uint64_t pos = static_cast<uint64_t>(std::ftell(invf.get()));
  MappedFile lists_file;
  if (!lists_file.map(fileno(invf.get())))
    FatalSystemError(1, system_error_number(), invf_path, "Unable to map \"%s\"", invf_path);

  SharePool pool(ifh.no_of_words == 0 ? 1 : run.threads);
  const unsigned T = pool.workers();
  // Thread t adds the shares of the documents (from 0) in
  // [range_start[t], range_start[t + 1]).
  std::vector<uint32_t> range_start(T + 1);
  for (unsigned t = 0; t <= T; t++)
    range_start[t] = static_cast<uint32_t>(uint64_t{NumPara} * t / T);

  std::vector<RoundList> round;
  round.reserve(std::min(ROUND_LISTS, ifh.no_of_words));
  std::vector<uint32_t> cuts;  // T + 1 a list
  XBuffer<uint32_t> docs, counts;
  std::vector<size_t> run_start(T + 1);  // thread t decodes lists [run_start[t], run_start[t + 1])
  std::vector<DecodeFailure> failures(T);
  float* const weights = DocWeights.get();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t released = 0;  // the bytes of ".invf" given back

  for (uint32_t next = 0; next < ifh.no_of_words;) {
    const uint32_t first_stem = next;
    round.clear();
    size_t postings = 0;
    // A list's entries in the stem dictionary and the list index are read
    // as its round is gathered, before the lists ahead of it in the round
    // are decoded; so a damaged dictionary or index is met a little
    // earlier than a damaged list before it, the same for any threads.
    while (next < ifh.no_of_words && round.size() < ROUND_LISTS && postings < run.round_postings) {
      if (!stems.next())
        FatalError(1, "\"%s\" holds fewer stems than \"%s\"", dict_path, invf_path);
      const uint32_t fcnt = stems.fcnt();
      const float idf = static_cast<float>(logN - std::log(static_cast<double>(fcnt)));
      const uint32_t offset = read_u32_or_fail(idx.get(), idx_path);
      const uint32_t b = invf_list_param(StaticNumOfDocs, fcnt, invf_path);
      // A list holds each document once at most: a longer one would fail
      // as it is read, and is refused before its room is taken.
      if (fcnt > NumPara)
        FatalError(1, "A list of %u documents among %u cannot be read from \"%s\"", fcnt, NumPara,
                   invf_path);
      round.push_back({fcnt, b, idf, offset, 0, postings});
      postings += fcnt;
      next++;
    }
    if (docs.size() < postings && (!docs.resize(postings) || !counts.resize(postings)))
      FatalError(1, "No memory for doc weights");
    cuts.resize(round.size() * (T + 1));

    // Runs of consecutive lists of about equal postings.
    run_start[0] = 0;
    for (unsigned t = 1, j = 0; t <= T; t++) {
      const size_t until = postings * t / T;
      while (j < round.size() && round[j].first < until) j++;
      run_start[t] = t == T ? round.size() : j;
    }
    auto decode = [&](unsigned t) {
      failures[t] = {};
      for (size_t j = run_start[t]; j < run_start[t + 1]; j++) {
        RoundList& list = round[j];
        if (!decode_list(lists_file, list, j, NumPara, range_start.data(), T,
                         docs.get() + list.first, counts.get() + list.first,
                         cuts.data() + j * (T + 1), failures[t]))
          return;
      }
    };
    pool.run(decode);

    // The failures as one thread would meet them: the first list that
    // does not start where the one before ended, or that cannot be read.
    for (size_t j = 0, t = 0; j < round.size(); j++) {
      while (j >= run_start[t + 1]) t++;
      const RoundList& list = round[j];
      if (pos != list.offset)
        FatalError(1, "Word %d  %d != %d", static_cast<int>(first_stem + j), static_cast<int>(pos),
                   static_cast<int>(list.offset));
      const DecodeFailure& failure = failures[t];
      if (failure.kind != DecodeFailure::NONE && failure.list == j) {
        if (failure.kind == DecodeFailure::CUT)
          FatalError(1, "Unexpected EOF in \"%s\"", invf_path);
        FatalError(1, "Document %llu of stem %u is out of range in \"%s\"",
                   static_cast<unsigned long long>(failure.doc),
                   static_cast<unsigned>(first_stem + j), invf_path);
      }
      pos = list.end;
    }
    // The lists read are not read again: their pages need not stay with
    // the process.
    if (const size_t done = static_cast<size_t>(pos) / page * page; done > released) {
      madvise(const_cast<unsigned char*>(lists_file.data()) + released, done - released,
              MADV_DONTNEED);
      released = done;
    }

    auto add = [&](unsigned t) {
      for (size_t j = 0; j < round.size(); j++) {
        const RoundList& list = round[j];
        const uint32_t* cut = cuts.data() + j * (T + 1);
        const uint32_t* doc = docs.get() + list.first;
        const uint32_t* count = counts.get() + list.first;
        const float idf = list.idf;
        for (uint32_t k = cut[t]; k < cut[t + 1]; k++) {
          const double term = static_cast<double>(count[k]) * idf;
          float& w = weights[doc[k]];
          w = static_cast<float>(w + term * term);
        }
      }
    };
    pool.run(add);
  }
  dict.reset();
  invf.reset();

  FilePtr out(create_named_file(weight_path, "wb", MAGIC_WEIGHTS, MAGIC_FATAL));
  RecordWriter w(out.get(), weight_path);
  for (uint32_t d = 0; d < NumPara; d++) w.f32(DocWeights[d]);
  w.flush();
  if (!close_written(out)) write_failed(weight_path);
}

// ".weight.approx" from ".weight".
void write_approx_weights(WeightsRun& run) {
  const uint32_t NumPara = num_para(run);
  const uint8_t bits = run.bits;
  char weight_path[NAME_BUFFER_SIZE], approx_path[NAME_BUFFER_SIZE];
  make_name(run.name, WEIGHT_SUFFIX, weight_path);
  make_name(run.name, WEIGHT_APPROX_SUFFIX, approx_path);
  FilePtr weights(open_named_file(weight_path, "rb", MAGIC_WEIGHTS, MAGIC_FATAL));
  WeightReader values(weights.get(), weight_path);

  double L = 1e300, U = 0.0;
  for (uint32_t d = 0; d < NumPara; d++) {
    float wgt = std::sqrt(values.next());
    if (wgt > U) U = wgt;
    if (wgt > 0 && wgt < L) L = wgt;
  }
  values.rewind();
  const double B = std::pow(U / L, std::pow(2.0, -static_cast<double>(bits)));
  const BucketScale scale = make_bucket_scale(L, B, bits);

  FilePtr out(create_named_file(approx_path, "wb", MAGIC_WEIGHTS_APPROX, MAGIC_FATAL));
  le::Writer head;
  head.u8(bits).f64(L).f64(B);
  if (!head.write(out.get())) write_failed(approx_path);

  RecordWriter words(out.get(), approx_path);
  BucketPacker packer(bits);
  for (uint32_t d = 0; d < NumPara; d++) {
    float wgt = std::sqrt(values.next());
    if (packer.put(bucket_of(scale, wgt))) words.u32(packer.full_word());
  }
  if (packer.pending()) words.u32(packer.partial_word());
  words.flush();
  if (!close_written(out)) write_failed(approx_path);
}

// ".text.idx.wgt" from ".text.idx", ".weight" and, where the documents
// are split into paragraphs, ".invf.paragraph".
void write_text_idx_weights(WeightsRun& run) {
  const uint32_t NumPara = num_para(run);
  const char* name = run.name;
  char wgt_path[NAME_BUFFER_SIZE], idx_path[NAME_BUFFER_SIZE], weight_path[NAME_BUFFER_SIZE],
      para_path[NAME_BUFFER_SIZE];
  make_name(name, TEXT_IDX_WGT_SUFFIX, wgt_path);
  make_name(name, TEXT_IDX_SUFFIX, idx_path);
  make_name(name, WEIGHT_SUFFIX, weight_path);
  make_name(name, INVF_PARAGRAPH_SUFFIX, para_path);

  FilePtr out(create_named_file(wgt_path, "wb", MAGIC_TEXT_IDX_WGT, MAGIC_FATAL));
  FilePtr idx(open_named_file(idx_path, "rb", MAGIC_TEXT_IDX, MAGIC_FATAL));
  const compressed_text_header cth = read_text_index_header(idx.get());
  FilePtr weights(open_named_file(weight_path, "rb", MAGIC_WEIGHTS, MAGIC_FATAL));
  WeightReader values(weights.get(), weight_path);

  FilePtr para;
  if (cth.num_of_docs != NumPara) {
    Message("The number of documents does not equal the number of paragraphs.");
    Message("Using the \"%s.invf.paragraph\" file\n", name);
    para.reset(open_named_file(para_path, "rb", MAGIC_INVF_PARAGRAPH, MAGIC_FATAL));
  }

  RecordWriter w(out.get(), wgt_path);
  for (uint32_t i = 0; i < cth.num_of_docs; i++) {
    uint32_t start = read_u32_or_fail(idx.get(), idx_path);
    uint32_t records = para ? read_u32_or_fail(para.get(), para_path) : 1;
    for (uint32_t k = 0; k < records; k++) {
      w.u32(start);
      w.f32(std::sqrt(values.next()));
    }
  }
  w.u32(read_u32_or_fail(idx.get(), idx_path));
  w.f32(0.0f);
  w.flush();
  if (!close_written(out)) write_failed(wgt_path);
}

}  // namespace

void build_weights(const char* name, uint8_t bits, unsigned threads, size_t round_postings) {
  WeightsRun run{name, bits, std::max(1u, threads), std::max<size_t>(1, round_postings)};
  write_exact_weights(run);
  write_approx_weights(run);
  write_text_idx_weights(run);
}

}  // namespace qv
