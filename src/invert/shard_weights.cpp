/*
 * Gives the shards of a split collection the document weights they would have in the whole.
 * write_shard_statistics has to run first, over all the shards together: it merges their stem
 * dictionaries and leaves each shard a file of the whole's counts for its own stems.
 * reweight_shard then takes one shard, reads those counts back, adds up squared document lengths
 * from the shard's inverted file and derives exact weights, bucketed weights and skips from them,
 * in that order. The output goes through replace_file, so a target name changes only once its new
 * content is complete.
 */
#include "src/invert/shard_weights.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "lib/bitio_m_stdio.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/invert/inverted_file.h"
#include "src/invert/skip_file.h"
#include "src/invert/stem_dict.h"
#include "src/invert/weights.h"
#include "src/invert/weights_build.h"

namespace qv {

namespace {

// Three u32 fields: the whole's documents, this shard's stems, the whole's stems. The magic is
// counted apart because opening the file for reading has already consumed it.
constexpr size_t SHARD_GLOBAL_HEADER_BYTES = 12;  // after the magic
constexpr size_t SHARD_GLOBAL_RECORD_BYTES = 12;

[[noreturn]] void write_failed(const std::string& path) {
  FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path.c_str());
}

// Writes the file `bytes` (its magic included) to `path` under a
// temporary name, to disk, and renames it into place.
void replace_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  // The temporary lies in the target's own directory, so the rename stays within one file system.
  const std::string temporary = path + ".new";
  // The magic argument is 0 because `bytes` already starts with the file's own magic.
  FilePtr out(create_named_file(temporary.c_str(), "wb", 0, MAGIC_FATAL));
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  // fflush hands stdio's buffer to the system and fsync puts it on disk, in that order. Both come
  // before the rename, or a crash could leave the final name on incomplete data.
  written = written && std::fflush(out.get()) == 0 && ::fsync(fileno(out.get())) == 0;
  // close_written stands first in the condition so that the file is closed even when an earlier
  // step has failed.
  if (!close_written(out) || !written) write_failed(temporary);
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    FatalSystemError(1, errno, path, "Couldn't move \"%s\" into place", path.c_str());
}

void put_u32(std::vector<unsigned char>& bytes, uint32_t v) {
  unsigned char b[4];
  le::put_u32(b, v);
  bytes.insert(bytes.end(), b, b + 4);
}

// One shard's dictionary being merged.
struct DictCursor {
  // `stems` is given pointers to this string and to `file`. Members are destroyed in reverse
  // order, so the reader goes before both.
  std::string path;
  FilePtr file;
  std::unique_ptr<StemDictReader> stems;
  // True while `stems` stands on a stem not yet merged; the merge reads the current stem and its
  // counts only then.
  bool more = false;
  // The merge fills only the three vectors here; the whole's document and stem counts are the same
  // for each shard and stay in local variables.
  ShardStatistics statistics;
};

// W_d^2 of every document of the shard, with the whole's N and f_t, added
// up as the weights builder adds them: stem by stem in the shard's order,
// each share (f_dt * idf_t)^2 in double precision and the sum kept as a
// float.
std::vector<float> squared_lengths(const std::string& dir, const std::string& shard,
                                   const ShardStatistics& whole) {
  const std::string dict_path = collection_file_path(dir, shard, INVF_DICT_SUFFIX);
  const std::string invf_path = collection_file_path(dir, shard, INVF_SUFFIX);
  FilePtr dict(open_named_file(dict_path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  StemDictReader stems(dict.get(), dict_path.c_str());
  const uint32_t NumPara = stems.header().num_of_docs;
  const uint32_t StaticNumOfDocs = stems.header().static_num_of_docs;
  FilePtr invf(open_named_file(invf_path.c_str(), "rb", MAGIC_INVF, MAGIC_FATAL));
  invf_file_header ifh;
  read_invf_file_header(invf.get(), invf_path.c_str(), &ifh);
  if (ifh.InvfLevel == 1) FatalError(0, "Can't make weights file from level 1 inverted file.");
  // Records are matched to stems by position alone, so a different count would give stems the
  // wrong f_t.
  if (ifh.no_of_words != whole.fcnt.size())
    FatalError(1, "\"%s\" is not of the shard \"%s\"", SHARD_GLOBAL_SUFFIX, shard.c_str());

  std::vector<float> DocWeights(size_t{NumPara} + 1, 0.0f);
  const double logN = std::log(static_cast<double>(whole.num_of_docs));
  stdio_bitio_state bs;
  BIO_Stdio_Decode_Start(invf.get(), &bs);
  for (uint32_t i = 0; i < ifh.no_of_words; i++) {
    if (!stems.next())
      FatalError(1, "\"%s\" holds fewer stems than \"%s\"", dict_path.c_str(), invf_path.c_str());
    // The shard's own f_t, needed to decode: it fixes the list's length and, with StaticNumOfDocs,
    // its code parameter. The whole's f_t enters only the idf.
    const uint32_t fcnt = stems.fcnt();
    // This is ln(N / f_t): a stem in 10 of 1000 documents gets ln 100, about 4.605, and one in all
    // of them gets 0. read_shard_statistics has refused an f_t of 0, so the logarithm is finite.
    const float idf = static_cast<float>(logN - std::log(static_cast<double>(whole.fcnt[i])));
    const uint32_t b = invf_list_param(StaticNumOfDocs, fcnt, invf_path.c_str());
    // Each list starts on a byte boundary: a fresh cursor drops the rest
    // of the previous list's last byte.
    bs.Btg = 0;
    StdioBitReader r(&bs);
    add_list_shares(r, b, fcnt, idf, DocWeights.data(), NumPara, i, invf_path.c_str());
  }
  // Drops the spare last entry, leaving one value per document; later steps take the vector's size
  // as the document count.
  DocWeights.resize(NumPara);
  return DocWeights;
}

// ".weight.approx" of the lengths, as the weights builder writes it.
std::vector<unsigned char> approx_weights(const std::vector<float>& squared, uint8_t bits) {
  // 1e300 exceeds any finite float, so the first positive weight replaces both limits. Zero
  // weights are kept out of L, which is a divisor below.
  double L = 1e300, U = 0.0;
  for (float value : squared) {
    float wgt = std::sqrt(value);
    if (wgt > U) U = wgt;
    if (wgt > 0 && wgt < L) L = wgt;
  }
  // The factor between buckets, chosen so that 2^bits steps lead from L to U. With L = 1, U = 16
  // and 6 bits, B = 16^(1/64), about 1.044.
  const double B = std::pow(U / L, std::pow(2.0, -static_cast<double>(bits)));
  const BucketScale scale = make_bucket_scale(L, B, bits);
  le::Writer head;
  head.u32(MAGIC_WEIGHTS_APPROX).u8(bits).f64(L).f64(B);
  std::vector<unsigned char> bytes = head.bytes();
  BucketPacker packer(bits);
  // put() returns true when a word has filled up, which must be taken before the next value; the
  // last, partly filled word is added after the loop.
  for (float value : squared)
    if (packer.put(bucket_of(scale, std::sqrt(value)))) put_u32(bytes, packer.full_word());
  if (packer.pending()) put_u32(bytes, packer.partial_word());
  return bytes;
}

// ".text.idx.wgt" with the start offsets of the shard's present one and
// the lengths of `squared`, one record per weight entry.
std::vector<unsigned char> text_idx_weights(const std::string& dir, const std::string& shard,
                                            const std::vector<float>& squared) {
  const std::string path = collection_file_path(dir, shard, TEXT_IDX_WGT_SUFFIX);
  FilePtr in(open_named_file(path.c_str(), "rb", MAGIC_TEXT_IDX_WGT, MAGIC_FATAL));
  std::vector<unsigned char> records;
  // The file has one record beyond the documents. It is read and written back unchanged, as are
  // the first four bytes of each other record.
  const size_t count = squared.size() + 1;
  if (!le::read_record(in.get(), count * 8, &records) || std::fgetc(in.get()) != EOF)
    FatalError(1, "\"%s\" does not hold %zu records", path.c_str(), count);
  // A record is 8 bytes with the weight in its second half, so document entry 3 is written at
  // bytes 28 to 31.
  for (size_t i = 0; i < squared.size(); i++)
    le::put_f32(records.data() + 8 * i + 4, std::sqrt(squared[i]));
  std::vector<unsigned char> bytes;
  put_u32(bytes, MAGIC_TEXT_IDX_WGT);
  bytes.insert(bytes.end(), records.begin(), records.end());
  return bytes;
}

}  // namespace

// Merges all dictionaries in memory before writing anything, so an unreadable dictionary or an
// overflowing count leaves the present files as they were.
void write_shard_statistics(const std::string& dir, const std::vector<std::string>& shards) {
  // Sized once and never grown, so the cursors keep their addresses while their readers are in
  // use.
  std::vector<DictCursor> dicts(shards.size());
  // Summed in 64 bits so that a total too large for the file's 32-bit field is noticed instead of
  // wrapping.
  uint64_t num_of_docs = 0;
  for (size_t k = 0; k < shards.size(); k++) {
    DictCursor& d = dicts[k];
    d.path = collection_file_path(dir, shards[k], INVF_DICT_SUFFIX);
    d.file.reset(open_named_file(d.path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
    d.stems = std::make_unique<StemDictReader>(d.file.get(), d.path.c_str());
    // Puts the cursor on its first stem; an empty dictionary gives false and takes no part in the
    // merge.
    d.more = d.stems->next();
    num_of_docs += d.stems->header().num_of_docs;
    d.statistics.ordinal.reserve(d.stems->header().dict_size);
  }
  if (num_of_docs > UINT32_MAX) FatalError(1, "The shards hold more than %u documents", UINT32_MAX);

  // The least stem of the cursors still holding any is the whole's next.
  uint32_t ordinal = 0;
  std::vector<size_t> holding;
  for (;;) {
    // A smaller stem restarts `holding`, an equal one joins it. With shards standing at "cat",
    // "ant", "ant", and "ant" sorting first, it goes {0}, {1}, {1, 2}.
    const unsigned char* least = nullptr;
    holding.clear();
    for (size_t k = 0; k < dicts.size(); k++) {
      if (!dicts[k].more) continue;
      const unsigned char* stem = dicts[k].stems->stem();
      int order = least ? compare(stem, least) : -1;
      if (order < 0) {
        least = stem;
        holding.assign(1, k);
      } else if (order == 0) {
        holding.push_back(k);
      }
    }
    if (!least) break;
    // The shards' documents are disjoint, so both counts simply add. A stem's documents cannot
    // outnumber the total checked above, which leaves only wcnt to test.
    uint64_t fcnt = 0, wcnt = 0;
    for (size_t k : holding) {
      fcnt += dicts[k].stems->fcnt();
      wcnt += dicts[k].stems->wcnt();
    }
    if (wcnt > UINT32_MAX) FatalError(1, "A stem occurs more than %u times in the shards", UINT32_MAX);
    for (size_t k : holding) {
      ShardStatistics& s = dicts[k].statistics;
      s.ordinal.push_back(ordinal);
      s.fcnt.push_back(static_cast<uint32_t>(fcnt));
      s.wcnt.push_back(static_cast<uint32_t>(wcnt));
    }
    // Only the shards that held this stem move on, and only after its counts have been taken from
    // them.
    for (size_t k : holding) dicts[k].more = dicts[k].stems->next();
    ordinal++;
  }

  for (size_t k = 0; k < shards.size(); k++) {
    const ShardStatistics& s = dicts[k].statistics;
    std::vector<unsigned char> bytes;
    bytes.reserve(4 + SHARD_GLOBAL_HEADER_BYTES + s.ordinal.size() * SHARD_GLOBAL_RECORD_BYTES);
    put_u32(bytes, MAGIC_SHARD_GLOBAL);
    put_u32(bytes, static_cast<uint32_t>(num_of_docs));
    put_u32(bytes, static_cast<uint32_t>(s.ordinal.size()));
    // After the merge `ordinal` is the number of distinct stems. Shards {a, b} and {b, c} give 3,
    // with ordinals 0, 1 in the first file and 1, 2 in the second.
    put_u32(bytes, ordinal);
    for (size_t i = 0; i < s.ordinal.size(); i++) {
      put_u32(bytes, s.ordinal[i]);
      put_u32(bytes, s.fcnt[i]);
      put_u32(bytes, s.wcnt[i]);
    }
    replace_file(collection_file_path(dir, shards[k], SHARD_GLOBAL_SUFFIX), bytes);
  }
}

ShardStatistics read_shard_statistics(const std::string& dir, const std::string& shard) {
  // The dictionary's stem count is fetched first, as an independent figure to hold the file's own
  // count against.
  uint32_t stems = 0;
  {
    const std::string dict_path = collection_file_path(dir, shard, INVF_DICT_SUFFIX);
    FilePtr dict(open_named_file(dict_path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
    invf_dict_header h;
    read_invf_dict_header(dict.get(), dict_path.c_str(), &h);
    stems = h.dict_size;
  }
  const std::string path = collection_file_path(dir, shard, SHARD_GLOBAL_SUFFIX);
  FilePtr in(open_named_file(path.c_str(), "rb", MAGIC_SHARD_GLOBAL, MAGIC_FATAL));
  std::vector<unsigned char> bytes;
  if (!le::read_record(in.get(), SHARD_GLOBAL_HEADER_BYTES, &bytes))
    FatalError(1, "\"%s\" is truncated", path.c_str());
  ShardStatistics s;
  s.num_of_docs = le::get_u32(bytes.data());
  const uint32_t count = le::get_u32(bytes.data() + 4);
  s.dict_size = le::get_u32(bytes.data() + 8);
  if (count != stems) FatalError(1, "\"%s\" is not of a shard of %u stems", path.c_str(), stems);
  // The count has matched the dictionary before it sets the size of this read; the end-of-file
  // test then refuses surplus bytes.
  if (!le::read_record(in.get(), size_t{count} * SHARD_GLOBAL_RECORD_BYTES, &bytes) ||
      std::fgetc(in.get()) != EOF)
    FatalError(1, "\"%s\" does not hold %u records", path.c_str(), count);
  s.ordinal.resize(count);
  s.fcnt.resize(count);
  s.wcnt.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    const unsigned char* p = bytes.data() + size_t{i} * SHARD_GLOBAL_RECORD_BYTES;
    s.ordinal[i] = le::get_u32(p);
    s.fcnt[i] = le::get_u32(p + 4);
    s.wcnt[i] = le::get_u32(p + 8);
    // A stem of the shard is in at least its documents; ordinals ascend.
    if (s.fcnt[i] == 0 || s.fcnt[i] > s.num_of_docs || s.ordinal[i] >= s.dict_size ||
        (i > 0 && s.ordinal[i] <= s.ordinal[i - 1]))
      FatalError(1, "\"%s\" is damaged at record %u", path.c_str(), i);
  }
  return s;
}

// Needs the shard's ".global" to be there. Lengths are computed from the inverted file and not
// from the present weights, so a second run gives the same result.
void reweight_shard(const std::string& dir, const std::string& shard, uint8_t bits) {
  const ShardStatistics whole = read_shard_statistics(dir, shard);
  const std::vector<float> squared = squared_lengths(dir, shard, whole);
  // Has to come before make_skip_file, which reads the lengths back from this file. The old file
  // is read completely before replace_file puts the new one in its place.
  replace_file(collection_file_path(dir, shard, TEXT_IDX_WGT_SUFFIX), text_idx_weights(dir, shard, squared));
  replace_file(collection_file_path(dir, shard, WEIGHT_APPROX_SUFFIX), approx_weights(squared, bits));
  // The skips' bounds are f_dt / W_d: they follow the new lengths.
  std::vector<unsigned char> skips = make_skip_file(dir, shard);
  const std::string skips_path = collection_file_path(dir, shard, INVF_SKIPS_SUFFIX);
  // Empty means that no skip file can be made. The old one must go, since its bounds were computed
  // from the former lengths.
  if (skips.empty()) {
    std::remove(skips_path.c_str());
    return;
  }
  replace_file(skips_path, skips);
}

}  // namespace qv
