/*
 * Makes, checks and searches a table of skips over the long lists of an inverted file: for each
 * block of postings, its starting bit, its last document and bounds for scoring. make_skip_file
 * decodes the lists in file order and returns the finished bytes, which the caller stores. The
 * SkipFile constructor takes such bytes and checks their structure in full, so that find needs
 * only a binary search and a count check. Both sides must agree on the layout, the key of the
 * inverted file, the checksum and the rule that only lists longer than one block have entries.
 */
#include "src/invert/skip_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lib/le_io.h"
#include "lib/mapped_file.h"
#include "lib/messages.h"
#include "src/collection/collection_files.h"
#include "src/collection/publication.h"
#include "src/invert/document_words.h"
#include "src/invert/collection_lists.h"

namespace qv {

// Existing files store this value, so a change to any step here makes them fail their check.
uint64_t skip_checksum(const unsigned char* bytes, size_t n) {
  // The length goes into the start value, so that a short tail and the same bytes followed by real
  // zeros begin differently.
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = (h ^ le::get_u64(bytes + i)) * 0x9E3779B97F4A7C15ull;
    // Multiplication carries changes only towards higher bits; this shift brings them back down
    // before the next word.
    h ^= h >> 29;
  }
  // Pads the last 1 to 7 bytes with zeros: 11 bytes are one full word and a tail of 3 bytes and 5
  // zeros.
  if (i < n) {
    unsigned char tail[8] = {};
    std::memcpy(tail, bytes + i, n - i);
    h = (h ^ le::get_u64(tail)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h;
}

// The conversion rounds to nearest and may land below x, which would spoil an upper bound; then
// the next float up is taken. 0.7 becomes 0.69999999 as a float and is raised to 0.70000005, while
// 0.1 already rounds upwards and stays.
float float_at_least(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// ---- reading -----------------------------------------------------------------

SkipFile::SkipFile(const unsigned char* bytes, size_t n, const SkipFileKey& key,
                   const std::string& path)
    : path_(path) {
  if (n < SKIP_HEADER_BYTES) damaged("is too short for its header");
  le::Reader r(bytes, n);
  if (r.u32() != MAGIC_INVF_SKIPS) damaged("has the wrong magic number");
  version_ = r.u32();
  if (version_ != 1 && version_ != SKIP_FILE_VERSION) damaged("is of another version");
  const bool bm25 = version_ >= 2;
  // List and block entries are the same size: three 4-byte fields, and from version 2 two 2-byte
  // fields more.
  const size_t entry_bytes = bm25 ? SKIP_ENTRY_BYTES : SKIP_ENTRY_BYTES_V1;
  block_ = r.u32();
  if (block_ < SKIP_MIN_BLOCK || block_ > SKIP_MAX_BLOCK) damaged("has an impossible block size");
  // The key ties the skips to one inverted file by its counts, level and byte size; bit offsets
  // would mean nothing in another.
  if (SkipFileKey::read(r) != key)
    damaged("belongs to another inverted file");
  const uint32_t lists = r.u32();
  const uint32_t blocks = r.u32();
  const uint64_t checksum = r.u64();
  if (lists > key.no_of_words) damaged("has more lists than the inverted file");
  // Computed in 64 bits so that large counts cannot wrap. As the size must match exactly, the
  // vectors below are never sized beyond what the data holds, and the reads stay inside it.
  const uint64_t body = (uint64_t{lists} + blocks) * entry_bytes;
  if (n - SKIP_HEADER_BYTES != body) damaged("does not hold the entries its header counts");
  if (skip_checksum(bytes + SKIP_HEADER_BYTES, n - SKIP_HEADER_BYTES) != checksum)
    damaged("fails its checksum");

  // Version 1 has no BM25 fields: bounds that bound nothing stand in.
  auto bm25_fields = [&](uint16_t* max_freq, uint16_t* min_words) {
    if (!bm25) {
      *max_freq = SKIP_FREQ_ANY;
      *min_words = 0;
      return;
    }
    *max_freq = r.u16();
    *min_words = r.u16();
    if (*max_freq == 0 || *min_words == 0) damaged("holds an impossible BM25 bound");
  };
  ordinals_.resize(lists);
  // One entry more than there are lists: the last holds the total, so the blocks of list i run
  // from entry i up to entry i + 1 without a special case.
  first_blocks_.resize(size_t{lists} + 1);
  bounds_.resize(lists);
  max_freqs_.resize(lists);
  min_words_.resize(lists);
  for (uint32_t i = 0; i < lists; i++) {
    ordinals_[i] = r.u32();
    first_blocks_[i] = r.u32();
    bounds_[i] = r.f32();
    bm25_fields(&max_freqs_[i], &min_words_[i]);
    // Strictly ascending ordinals are what the binary search in find relies on.
    if (ordinals_[i] >= key.no_of_words || (i > 0 && ordinals_[i] <= ordinals_[i - 1]))
      damaged("has list ordinals out of order");
    // Starting at 0 and rising strictly gives each block exactly one list and each list at least
    // one block. The last list has no successor to compare with and is checked after the loop.
    if (first_blocks_[i] > blocks || (i > 0 && first_blocks_[i] <= first_blocks_[i - 1]) ||
        (i == 0 && first_blocks_[i] != 0))
      damaged("has lists whose blocks are out of order");
    // Put as a negation so that a NaN, for which each comparison is false, is refused too.
    if (!(bounds_[i] >= 0)) damaged("holds an impossible score bound");
  }
  first_blocks_[lists] = blocks;
  if (lists > 0 && first_blocks_[lists - 1] >= blocks) damaged("has a list without blocks");
  blocks_.resize(blocks);
  for (uint32_t i = 0; i < lists; i++) {
    float largest = 0;
    uint16_t most_freq = 0, least_words = SKIP_WORDS_MAX;
    for (uint32_t b = first_blocks_[i]; b < first_blocks_[i + 1]; b++) {
      SkipBlock& s = blocks_[b];
      s.last_doc = r.u32();
      s.bit_offset = r.u32();
      s.bound = r.f32();
      bm25_fields(&s.max_freq, &s.min_words);
      const bool first = b == first_blocks_[i];
      // Documents count from 1 and rise strictly within a list, but start over in the next one.
      if (s.last_doc == 0 || s.last_doc > key.num_of_docs ||
          (!first && s.last_doc <= blocks_[b - 1].last_doc))
        damaged("has the documents of a list out of order");
      // Offsets count from the start of the block's own list, so the first is 0.
      if (first ? s.bit_offset != 0 : s.bit_offset <= blocks_[b - 1].bit_offset)
        damaged("has the blocks of a list out of order");
      if (!(s.bound >= 0)) damaged("holds an impossible score bound");
      largest = std::max(largest, s.bound);
      most_freq = std::max(most_freq, s.max_freq);
      least_words = std::min(least_words, s.min_words);
    }
    // Exact comparison of floats is right here: the writer takes the list's bound as the maximum
    // of these same stored values.
    if (largest != bounds_[i]) damaged("holds a list bound that is not its blocks' largest");
    if (bm25 && (most_freq != max_freqs_[i] || least_words != min_words_[i]))
      damaged("holds a list's BM25 bound that is not its blocks'");
  }
}

// `f` is the number of postings in the list. False means that it fits in one block and has no
// skips; a longer list without an entry is damage, as the writer makes one for each.
bool SkipFile::find(uint32_t ordinal, uint32_t f, ListSkips* found) const {
  if (f <= block_) return false;
  auto it = std::lower_bound(ordinals_.begin(), ordinals_.end(), ordinal);
  if (it == ordinals_.end() || *it != ordinal) damaged("lacks the blocks of a long list");
  const size_t i = static_cast<size_t>(it - ordinals_.begin());
  const uint32_t count = first_blocks_[i + 1] - first_blocks_[i];
  // Division rounding up: 300 postings in blocks of 128 give 427 / 128 = 3 blocks. The 64-bit sum
  // keeps a large f from wrapping.
  if (count != (uint64_t{f} + block_ - 1) / block_) damaged("has another number of blocks for a list");
  // Points into this object's own storage, so the result must not outlive the SkipFile.
  found->blocks = blocks_.data() + first_blocks_[i];
  found->count = count;
  found->bound = bounds_[i];
  found->max_freq = max_freqs_[i];
  found->min_words = min_words_[i];
  return true;
}

// Always throws, and the checks above depend on it: they carry straight on with values that a
// failed check would have made unusable.
void SkipFile::damaged(const char* what) const {
  throw FatalExit(1, "\"" + path_ + "\" " + what);
}

// ---- writing -----------------------------------------------------------------

namespace {

// W_d of documents 1..N at entry d - 1, from ".text.idx.wgt"; empty when
// the collection has none.
std::vector<float> read_lengths(const std::string& path, uint32_t N) {
  std::vector<float> lengths;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    // Only a missing file counts as having no lengths; any other failure to open is fatal, so that
    // it isn't taken for that case.
    if (errno == ENOENT) return lengths;
    FatalSystemError(1, errno, path, "Unable to open \"%s\"", path.c_str());
  }
  uint32_t magic = 0;
  if (!le::read_u32(f.get(), &magic) || magic != MAGIC_TEXT_IDX_WGT)
    FatalError(1, "\"%s\" has the wrong magic number", path.c_str());
  lengths.resize(N);
  unsigned char record[8];
  for (uint32_t d = 0; d < N; d++) {
    if (std::fread(record, 1, 8, f.get()) != 8)
      FatalError(1, "\"%s\" holds fewer weight records than the inverted file has documents",
                 path.c_str());
    lengths[d] = le::get_f32(record + 4);
  }
  return lengths;
}

}  // namespace

// Walks the dictionary and the lists in step. The result is empty when a bit offset or the number
// of blocks does not fit in 32 bits, and callers must take that as having no skip file.
std::vector<unsigned char> make_skip_file(const std::string& dir, const std::string& name,
                                          uint32_t block, const std::vector<uint32_t>* words,
                                          uint32_t version) {
  std::vector<uint32_t> counted;
  if (!words) {
    SkipFileKey key;
    counted = count_document_words(dir, name, &key);
    // `counted` is declared outside the branch because `words` points to it for the rest of the
    // function.
    words = &counted;
  }
  CollectionLists collection(dir, name);
  StemDictReader& dict = collection.dict;
  const std::string& invf_path = collection.invf_path;
  const invf_file_header& header = collection.header;
  const uint32_t N = collection.num_of_docs();
  const uint32_t S = header.no_of_words;
  MappedFile invf;
  collection.map_invf(&invf);

  const std::vector<float> lengths =
      header.InvfLevel >= 2 ? read_lengths(collection_file_path(dir, name, TEXT_IDX_WGT_SUFFIX), N)
                            : std::vector<float>();
  const float* length_of = lengths.empty() ? nullptr : lengths.data();
  // The loop below indexes the counts by document number less one, so there must be exactly one
  // per document.
  if (words->size() != N)
    FatalError(1, "\"%s\" has %u documents, but %zu document lengths were given", invf_path.c_str(), N,
               words->size());

  le::Writer entries;
  std::vector<SkipBlock> blocks;
  uint32_t lists = 0;
  size_t at = INVF_LISTS_OFFSET;
  while (dict.next()) {
    const uint32_t f = dict.fcnt();
    if (at > invf.size()) FatalError(1, "\"%s\" ends before its last list", invf_path.c_str());
    // The reader gets all the rest of the file, because a list's length in bytes is known only
    // once it has been decoded.
    InvfListReader list(invf.data() + at, invf.size() - at, N, f, header.InvfLevel, invf_path.c_str());
    list.allow_bytes_after();
    const bool long_list = f > block;
    const size_t first_block = blocks.size();
    uint32_t doc = 0, freq = 0;
    // Short lists are decoded as well, though they get no blocks: only their end tells where the
    // next list starts.
    for (uint32_t i = 0; i < f; i++) {
      // Taken before the posting is read, so the offset is where the block's first posting begins.
      // Five postings in blocks of 2 open blocks at i = 0, 2 and 4.
      if (long_list && i % block == 0) {
        const uint64_t bit = list.bit_position();
        if (bit > UINT32_MAX) return {};
        // Maxima start at 0 and the minimum at its upper limit, so the block's first posting sets
        // them.
        blocks.push_back({0, static_cast<uint32_t>(bit), 0.0f, 0, SKIP_WORDS_MAX});
      }
      list.next(&doc, &freq);
      if (long_list) {
        SkipBlock& b = blocks.back();
        // Overwritten by each posting, so it ends as the last document of the block.
        b.last_doc = doc;
        b.bound = std::max(b.bound, posting_bound(length_of, doc, freq));
        b.max_freq = std::max(b.max_freq, saturated_freq(freq));
        b.min_words = std::min(b.min_words, saturated_words((*words)[doc - 1]));
      }
    }
    if (long_list) {
      float list_bound = 0;
      uint16_t max_freq = 0, min_words = SKIP_WORDS_MAX;
      for (size_t b = first_block; b < blocks.size(); b++) {
        list_bound = std::max(list_bound, blocks[b].bound);
        max_freq = std::max(max_freq, blocks[b].max_freq);
        min_words = std::min(min_words, blocks[b].min_words);
      }
      // The block index counts across all lists of the file, not within this one.
      entries.u32(dict.ordinal()).u32(static_cast<uint32_t>(first_block)).f32(list_bound);
      if (version >= 2) entries.u16(max_freq).u16(min_words);
      lists++;
    }
    // Lists start on byte boundaries: one that ends after 17 bits takes up 3 bytes.
    at += static_cast<size_t>((list.bit_position() + 7) / 8);
  }
  // Ending exactly at the file's end confirms that the dictionary's counts fit the lists.
  if (at != invf.size())
    FatalError(1, "\"%s\" holds %zu bytes after its last list", invf_path.c_str(), invf.size() - at);

  le::Writer out;
  out.u32(MAGIC_INVF_SKIPS).u32(version).u32(block);
  SkipFileKey{S, N, header.no_of_ptrs, header.InvfLevel, invf.size()}.write(out);
  if (blocks.size() > UINT32_MAX) return {};
  out.u32(lists).u32(static_cast<uint32_t>(blocks.size()));
  le::Writer block_entries;
  for (const SkipBlock& b : blocks) {
    block_entries.u32(b.last_doc).u32(b.bit_offset).f32(b.bound);
    if (version >= 2) block_entries.u16(b.max_freq).u16(b.min_words);
  }
  // All list entries come before all block entries, the order in which the constructor reads them.
  // The checksum covers just this body and is written ahead of it.
  std::vector<unsigned char> body(entries.bytes());
  body.insert(body.end(), block_entries.bytes().begin(), block_entries.bytes().end());
  out.u64(skip_checksum(body.data(), body.size()));
  out.raw(body.data(), body.size());
  return out.bytes();
}

// Writes under the given name itself, with no temporary and no rename.
void write_synced_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  FilePtr f(open_stream(path.c_str(), "wb"));
  if (!f) FatalSystemError(1, errno, path, "Couldn't create \"%s\"", path.c_str());
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  // The flush must come before fsync, which knows nothing of bytes still in stdio's buffer.
  written = written && std::fflush(f.get()) == 0 && ::fsync(fileno(f.get())) == 0;
  if (!close_written(f) || !written)
    FatalSystemError(1, system_error_number(), path, "Couldn't write \"%s\"", path.c_str());
}

}  // namespace qv
