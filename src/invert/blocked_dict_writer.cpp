/*
 * Packs the stems of ".invf.dict", with their counts and the list offsets from ".invf.idx", into
 * blocks in one pass. write_blocked_dict feeds each stem to a Builder, which fills one Block in
 * memory; a block's index entry goes to the output when its first stem arrives, the closed block
 * to a scratch stream. The length of the index is known only after the last stem, so the blocks
 * are appended then, and the header, first written with its totals at 0, is written again over
 * itself. Offsets must be read in step with the stems.
 */
#include "src/invert/blocked_dict_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/invert/blocked_dict.h"
#include "src/invert/inverted_file.h"
#include "src/invert/stem_dict.h"

namespace qv {

namespace {

// Room a stem needs besides its suffix when the block is tested for space:
// an entry's fixed bytes and the block head, with a byte to spare.
constexpr uint32_t ENTRY_MARGIN = 25;
// An entry is stored before its size is tested, and the longest takes 14 + 255 = 269 bytes, so
// this slack keeps even an entry that is then refused inside the buffer.
constexpr size_t BUFFER_SLACK = 512;

// The files of one run.
struct Files {
  char dict_path[NAME_BUFFER_SIZE];
  char idx_path[NAME_BUFFER_SIZE];
  char out_path[NAME_BUFFER_SIZE];
  char tmp_path[NAME_BUFFER_SIZE];
  FilePtr dict, idx, out, tmp;
};

[[noreturn]] void write_failed(const char* path) {
  FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path);
}

void write_or_fail(FILE* f, const void* p, size_t n, const char* path) {
  if (n != 0 && std::fwrite(p, 1, n, f) != n) write_failed(path);
}

void write_zeros(FILE* f, size_t n, const char* path) {
  static const unsigned char zeros[4096] = {};
  while (n > 0) {
    size_t k = n < sizeof zeros ? n : sizeof zeros;
    write_or_fail(f, zeros, k, path);
    n -= k;
  }
}

// The block being filled.
struct Block {
  XBuffer<unsigned char> entries;
  XBuffer<uint16_t> full_offsets;  // the in-block index
  size_t entry_bytes = 0;
  uint32_t index_entries = 0;
  uint32_t n = 0;
  uint32_t first_ordinal = 0;
  uint32_t last_list_offset = 0;
  unsigned char last_stem[256] = {};  // the previous stem of the block
};

class Builder {
 public:
  Builder(const BlockedDictOptions& options, Files& files, const invf_dict_header& dict_header)
      : options_(options), files_(files) {
    header_.lookback = dict_header.lookback;
    header_.block_size = options.block_size;
    header_.num_of_docs = dict_header.num_of_docs;
    header_.static_num_of_docs = dict_header.static_num_of_docs;
    header_.num_of_words = dict_header.num_of_words;
    header_.stem_method = dict_header.stem_method;
    size_t room = size_t{options.block_size} + BUFFER_SLACK;
    if (!block_.entries.allocate(room) || !block_.full_offsets.allocate(room))
      FatalError(1, "Unable to allocate memory for \"buffer\"\n");
  }

  const stem_dict_header& header() const { return header_; }

  void write_header() {
    le::Writer w;
    w.u32(header_.lookback).u32(header_.block_size).u32(header_.num_blocks);
    w.u32(header_.blocks_start).u32(header_.index_chars).u32(header_.num_of_docs);
    w.u32(header_.static_num_of_docs).u32(header_.num_of_words).u32(header_.stem_method);
    if (!w.write(files_.out.get())) write_failed(files_.out_path);
  }

  // Stores one stem, closing the open block first when the stem would not fit. `list_offset`
  // serves twice: it is where this stem's list starts and, for close_block, where the list of the
  // stem before it ends.
  void add(uint32_t ordinal, const unsigned char* stem, uint32_t fcnt, uint32_t wcnt,
           uint32_t list_offset) {
    const uint32_t lookback = header_.lookback;
    uint32_t p = static_cast<uint32_t>(prefixlen(block_.last_stem, stem));
    uint32_t s = stem[0] - p;
    // A stem stored in full costs its p shared bytes again and 2 bytes of in-block offset. After
    // "compute", "computer" has p = 7 and s = 1; in full it needs 8 + 2 = 10 bytes, which is s + e
    // = 1 + 9.
    uint32_t e = block_.n % lookback == 0 ? p + 2 : 0;
    // An empty block is never closed: a stem too big for any block is
    // refused below instead.
    if (block_.n != 0 &&
        e + 2 * block_.index_entries + block_.entry_bytes + s + ENTRY_MARGIN > options_.block_size)
      close_block(list_offset);

    // Tested again because close_block sets n to 0: the first stem of a new block is stored in
    // full whatever its place in the old one, so a block can be decoded without the one before it.
    if (block_.n % lookback == 0) {
      block_.full_offsets[block_.index_entries++] = static_cast<uint16_t>(block_.entry_bytes);
      p = 0;
      s = stem[0];
    }
    unsigned char* q = block_.entries.get() + block_.entry_bytes;
    q[0] = static_cast<unsigned char>(p);
    q[1] = static_cast<unsigned char>(s);
    std::memcpy(q + 2, stem + 1 + p, s);
    le::put_u32(q + 2 + s, fcnt);
    le::put_u32(q + 6 + s, wcnt);
    le::put_u32(q + 10 + s, list_offset);
    block_.entry_bytes += BLOCK_ENTRY_FIXED_SIZE + s;
    if (block_.entry_bytes + 2 * block_.index_entries + 2 > options_.block_size)
      FatalError(1, "Fatal Internal Error # 34876234\n");

    if (block_.n == 0) {
      le::Writer w;
      w.u8(stem[0]).raw(stem + 1, stem[0]).u32(block_offset_);
      if (!w.write(files_.out.get())) write_failed(files_.out_path);
      header_.index_chars += stem[0] + 1u;
      block_.first_ordinal = ordinal;
    }
    block_.n++;
    block_.last_list_offset = list_offset;
    std::memcpy(block_.last_stem, stem, str255_size(stem));
  }

  bool has_open_block() const { return block_.n != 0; }
  // After the last stem: closes the open block with the end of ".invf".
  void finish(uint32_t invf_end) { close_block(invf_end); }
  void set_blocks_start(uint32_t offset) { header_.blocks_start = offset; }

 private:
  // Writes the block to the scratch file; `next_list_offset` ends the list
  // of its last stem.
  void close_block(uint32_t next_list_offset) {
    le::Writer w;
    // Within a block a list ends at the next entry's offset, but the last has no next entry and
    // needs its length here. With lists at 100 and 160 and the next block's first at 200, the head
    // stores 200 - 160 = 40.
    w.u32(block_.first_ordinal).u32(next_list_offset - block_.last_list_offset);
    w.u16(static_cast<uint16_t>(block_.n));
    for (uint32_t k = 0; k < block_.index_entries; k++) w.u16(block_.full_offsets[k]);
    w.raw(block_.entries.get(), block_.entry_bytes);
    if (options_.fixed) {
      // A lone stem may leave a block a few bytes over the size; fixed
      // positions cannot hold it.
      if (w.size() > options_.block_size) FatalError(1, "Fatal Internal Error # 34876234\n");
      // Equal sizes put block k at blocks_start + k * block_size.
      w.zeros(options_.block_size - w.size());
    }
    if (!w.write(files_.tmp.get())) write_failed(files_.tmp_path);
    block_offset_ += static_cast<uint32_t>(w.size());
    header_.num_blocks++;
    block_.n = 0;
    block_.index_entries = 0;
    block_.entry_bytes = 0;
    block_.last_stem[0] = 0;
  }

  const BlockedDictOptions& options_;
  Files& files_;
  stem_dict_header header_{};
  Block block_;
  uint32_t block_offset_ = 0;  // of the next block, from blocks_start
};

// Takes the next offset of ".invf.idx": one per stem, then one more for the end of ".invf".
uint32_t read_list_offset(Files& files) {
  uint32_t offset;
  if (!le::read_u32(files.idx.get(), &offset))
    FatalError(1, "Unexpected end of \"%s\"", files.idx_path);
  return offset;
}

void open_files(const char* file_name, Files& files) {
  make_name(file_name, INVF_DICT_SUFFIX, files.dict_path);
  make_name(file_name, INVF_IDX_SUFFIX, files.idx_path);
  make_name(file_name, INVF_DICT_BLOCKED_SUFFIX, files.out_path);
  make_name(file_name, BLOCKED_DICT_SCRATCH_SUFFIX, files.tmp_path);
  files.dict.reset(open_named_file(files.dict_path, "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  files.idx.reset(open_named_file(files.idx_path, "rb", MAGIC_INVF_IDX, MAGIC_FATAL));
  files.out.reset(create_named_file(files.out_path, "wb+", MAGIC_STEM_BLOCKED, MAGIC_FATAL));
  files.tmp.reset(open_stream(files.tmp_path, "wb+"));
  if (!files.tmp) FatalSystemError(1, errno, files.tmp_path, "Unable to open \"%s\".", files.tmp_path);
  // Gone from the directory at once; the open stream keeps it until closed.
  unlink(files.tmp_path);
}

// Appends the scratch file's blocks to the output.
void copy_blocks(Files& files) {
  // Bytes still buffered may fail to be written only now, and reading must not start before they
  // are flushed.
  if (std::fflush(files.tmp.get()) != 0 || std::ferror(files.tmp.get()))
    write_failed(files.tmp_path);
  std::rewind(files.tmp.get());
  std::vector<unsigned char> buffer(64 * 1024);
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), files.tmp.get())) > 0)
    write_or_fail(files.out.get(), buffer.data(), got, files.out_path);
  // fread returns 0 both at the end and on an error; without this test a short copy would pass for
  // a whole one.
  if (std::ferror(files.tmp.get()))
    FatalSystemError(1, system_error_number(), files.tmp_path, "Unable to read \"%s\"", files.tmp_path);
}

}  // namespace

uint32_t write_blocked_dict(const char* name, const BlockedDictOptions& options) {
  Files files;
  open_files(name, files);
  StemDictReader dict(files.dict.get(), files.dict_path);
  // Builder::add takes n % lookback, which would divide by zero.
  if (dict.header().lookback == 0)
    FatalError(1, "Corrupt header in \"%s\": lookback is 0", files.dict_path);

  Builder builder(options, files, dict.header());
  // Takes up the header's 36 bytes so that the index entries follow at offset 40.
  builder.write_header();
  while (dict.next()) {
    uint32_t list_offset = read_list_offset(files);
    builder.add(dict.ordinal(), dict.stem(), dict.fcnt(), dict.wcnt(), list_offset);
  }
  if (builder.has_open_block()) builder.finish(read_list_offset(files));
  files.dict.reset();
  files.idx.reset();

  const stem_dict_header& final_header = builder.header();
  // index_chars already counts each stem's length byte; 4 more bytes per block hold its offset.
  // Two blocks whose first stems have 1 and 5 letters give 40 + (2 + 6) + 4 * 2 = 56, which fixed
  // blocks of 4096 bytes pad to 4096.
  uint64_t blocks_start = BLOCKED_DICT_HEADER_END + uint64_t{final_header.index_chars} +
                          4 * uint64_t{final_header.num_blocks};
  if (options.fixed && blocks_start % options.block_size != 0) {
    uint64_t padded = (blocks_start / options.block_size + 1) * options.block_size;
    write_zeros(files.out.get(), padded - blocks_start, files.out_path);
    blocks_start = padded;
  }
  if (blocks_start > UINT32_MAX) FatalError(1, "\"%s\" would exceed 4 GB", files.out_path);
  copy_blocks(files);
  files.tmp.reset();

  builder.set_blocks_start(static_cast<uint32_t>(blocks_start));
  // Skips the magic and overwrites the first header, which has the same size, so the index behind
  // it stays untouched.
  if (std::fseek(files.out.get(), 4, SEEK_SET) != 0) write_failed(files.out_path);
  builder.write_header();
  if (!close_written(files.out)) write_failed(files.out_path);

  return final_header.num_blocks;
}

}  // namespace qv
