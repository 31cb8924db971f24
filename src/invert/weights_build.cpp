#include "src/invert/weights_build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/bitio_m_stdio.h"
#include "lib/le_io.h"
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

  stdio_bitio_state bs;
  BIO_Stdio_Decode_Start(invf.get(), &bs);
  for (uint32_t i = 0; i < ifh.no_of_words; i++) {
    if (!stems.next())
      FatalError(1, "\"%s\" holds fewer stems than \"%s\"", dict_path, invf_path);
    const uint32_t fcnt = stems.fcnt();
    const float idf = static_cast<float>(logN - std::log(static_cast<double>(fcnt)));
    uint32_t offset = read_u32_or_fail(idx.get(), idx_path);
    long pos = std::ftell(invf.get());
    if (pos != static_cast<long>(offset))
      FatalError(1, "Word %d  %d != %d", static_cast<int>(i), static_cast<int>(pos),
                 static_cast<int>(offset));
    const uint32_t b = invf_list_param(StaticNumOfDocs, fcnt, invf_path);
    // The lists are read in order from the file stream, so that its
    // position can be held against the list index. Each list starts on a
    // byte boundary: a fresh cursor per list drops the rest of the
    // previous list's last byte.
    bs.Btg = 0;
    StdioBitReader r(&bs);
    add_list_shares(r, b, fcnt, idf, DocWeights.get(), NumPara, i, invf_path);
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
  std::vector<unsigned char> bytes;
  if (!le::read_record(idx.get(), COMPRESSED_TEXT_HEADER_SIZE, &bytes))
    FatalError(1, "Unable to read header of index file");
  le::Reader r(bytes);
  compressed_text_header cth;
  get_compressed_text_header(r, &cth);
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

void build_weights(const char* name, uint8_t bits) {
  WeightsRun run{name, bits};
  write_exact_weights(run);
  write_approx_weights(run);
  write_text_idx_weights(run);
}

}  // namespace qv
