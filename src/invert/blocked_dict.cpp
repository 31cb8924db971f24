/*
 * Looks up stems in a front-coded dictionary file, mapped or, failing that, read into memory. The
 * constructor checks the header and builds an index of each block's first stem. A search then
 * narrows in three steps: binary search over the index for the block, binary search over the stems
 * that block stores in full, and forward decoding from the one chosen. A Walk starts the same way
 * and carries on through later blocks. Index entries and Block values point into the file's bytes,
 * so they must not outlive the dictionary.
 */
#include "src/invert/blocked_dict.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"

namespace qv {

BlockedDict::BlockedDict(const char* path) : path_(path) {
  FilePtr file(open_named_file(path, "rb", MAGIC_STEM_BLOCKED, MAGIC_FATAL));
  if (map_.map(fileno(file.get()))) {
    bytes_ = map_.data();
    file_size_ = map_.size();
  } else {
    struct stat st;
    if (fstat(fileno(file.get()), &st) != 0) damaged("cannot tell its size");
    read_.resize(static_cast<size_t>(st.st_size));
    if (fseeko(file.get(), 0, SEEK_SET) != 0 ||
        std::fread(read_.data(), 1, read_.size(), file.get()) != read_.size())
      damaged("cannot be read");
    bytes_ = read_.data();
    file_size_ = read_.size();
  }

  le::Reader h(bytes_ + 4, static_cast<size_t>(std::min<uint64_t>(file_size_ - 4, STEM_DICT_HEADER_SIZE)));
  header_.lookback = h.u32();
  header_.block_size = h.u32();
  header_.num_blocks = h.u32();
  header_.blocks_start = h.u32();
  header_.index_chars = h.u32();
  header_.num_of_docs = h.u32();
  header_.static_num_of_docs = h.u32();
  header_.num_of_words = h.u32();
  header_.stem_method = h.u32();
  if (!h.ok()) damaged("short header");
  // block() divides by lookback.
  if (header_.lookback == 0) damaged("lookback is 0");

  // The index holds, per block, a length byte, the stem's characters and a 4-byte offset;
  // index_chars covers the first two. First stems "ab" and "cat" give 3 + 4 = 7, plus 4 * 2, so 15
  // bytes. The 64-bit sum cannot wrap on large header values.
  uint64_t index_size = uint64_t{header_.index_chars} + 4 * uint64_t{header_.num_blocks};
  if (BLOCKED_DICT_HEADER_END + index_size > header_.blocks_start ||
      header_.blocks_start > file_size_)
    damaged("the block index does not fit");
  le::Reader r(bytes_ + BLOCKED_DICT_HEADER_END, static_cast<size_t>(index_size));
  index_.reserve(header_.num_blocks);
  const uint64_t blocks_bytes = file_size_ - header_.blocks_start;
  for (uint32_t k = 0; k < header_.num_blocks; k++) {
    IndexEntry e;
    // Points at the length byte in the file itself, which makes the entry a length-prefixed string
    // that compare() takes without a copy.
    e.first = r.pos();
    r.take(r.u8());
    e.offset = r.u32();
    if (!r.ok()) damaged("short block index");
    // Blocks lie back to back, each with at least its head.
    uint64_t least = k == 0 ? 0 : uint64_t{index_.back().offset} + BLOCK_HEAD_SIZE;
    // Rising offsets inside the file let block() subtract neighbouring starts without going below
    // zero.
    if ((k == 0 && e.offset != 0) || e.offset < least || e.offset >= blocks_bytes)
      damaged("bad block offset");
    index_.push_back(e);
  }
  if (r.remaining() != 0) damaged("index_chars disagrees with the block index");
}

void BlockedDict::damaged(const char* what) const {
  FatalError(1, "Damaged blocked dictionary \"%s\": %s", path_.c_str(), what);
}

BlockedDict::Block BlockedDict::block(size_t k) const {
  const uint64_t start = uint64_t{header_.blocks_start} + index_[k].offset;
  const uint64_t end = k + 1 < index_.size() ? uint64_t{header_.blocks_start} + index_[k + 1].offset
                                            : file_size_;
  le::Reader head(bytes_ + start, static_cast<size_t>(end - start));
  Block b;
  b.first_ordinal = head.u32();
  head.u32();  // the last stem's list length
  b.n = head.u16();
  // Rounds up, as a short last group also begins with a full stem: 10 stems with a lookback of 4
  // give 13 / 4 = 3, for entries 0, 4 and 8.
  b.full = (b.n + header_.lookback - 1) / header_.lookback;
  b.offsets = head.take(2 * size_t{b.full});
  if (!head.ok() || b.n == 0) damaged("short block");
  b.entries = head.pos();
  b.entries_size = head.remaining();
  return b;
}

// Finds the last block whose first stem is not after the one sought, the only block that can hold
// it. With first stems "b", "k" and "t", "m" gives block 1. A stem before "b" gives index_.size(),
// meaning none, as does an empty index.
size_t BlockedDict::block_of(const unsigned char* stem) const {
  auto after = std::upper_bound(index_.begin(), index_.end(), stem,
                                [](const unsigned char* s, const IndexEntry& e) {
                                  return compare(s, e.first) < 0;
                                });
  if (after == index_.begin()) return index_.size();
  return static_cast<size_t>(after - index_.begin()) - 1;
}

size_t BlockedDict::full_stem(const Block& b, uint32_t j, std::string_view* text) const {
  // An offset past the entries is clamped to their end, where the reader has no bytes left and the
  // check below reports the damage.
  size_t at = std::min<size_t>(le::get_u16(b.offsets + 2 * size_t{j}), b.entries_size);
  le::Reader e(b.entries + at, b.entries_size - at);
  uint8_t p = e.u8();
  uint8_t s = e.u8();
  const unsigned char* bytes = e.take(s);
  if (!e.ok() || p != 0) damaged("bad in-block index");
  *text = {reinterpret_cast<const char*>(bytes), s};
  return at;
}

// Keeps the full stem at lo at or before the one sought, and the one at hi, if there is one, after
// it. Full stem 0 is never compared, since block_of() has already placed the sought stem at or
// after it.
uint32_t BlockedDict::full_stem_of(const Block& b, const unsigned char* stem) const {
  uint32_t lo = 0, hi = b.full;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    std::string_view text;
    full_stem(b, mid, &text);
    unsigned char buf[256];
    if (compare(str255_set(buf, text), stem) <= 0) lo = mid;
    else hi = mid;
  }
  return lo;
}

bool BlockedDict::read_entry(le::Reader& e, unsigned char* current, uint32_t* fcnt, uint32_t* wcnt,
                             uint32_t* invf_offset) {
  uint8_t p = e.u8();
  uint8_t s = e.u8();
  const unsigned char* bytes = e.take(s);
  *fcnt = e.u32();
  *wcnt = e.u32();
  *invf_offset = e.u32();
  // The entry keeps p bytes of the previous stem and appends s new ones: after "compute", p = 6
  // and "ing" give "computing", length 9. A prefix longer than the previous stem, or a result too
  // long for the length byte, is refused with current unchanged.
  if (!e.ok() || p > current[0] || p + s > 255) return false;
  std::memcpy(current + 1 + p, bytes, s);
  current[0] = static_cast<unsigned char>(p + s);
  return true;
}

bool BlockedDict::lookup(const unsigned char* stem, blocked_stem* found) const {
  const size_t k = block_of(stem);
  if (k == index_.size()) return false;
  const Block b = block(k);
  // The last stem stored in full that is not after the one sought, then a
  // walk through the front-coded entries behind it.
  const uint32_t lo = full_stem_of(b, stem);
  std::string_view text;
  size_t at = full_stem(b, lo, &text);
  le::Reader e(b.entries + at, b.entries_size - at);
  unsigned char current[256] = {};
  // Stops before the next full stem, already known to be after the one sought, or at the block's
  // end: with lookback 4, lo 2 and 10 stems, entries 8 and 9 are read.
  uint32_t last = std::min(b.n, (lo + 1) * header_.lookback);
  for (uint32_t i = lo * header_.lookback; i < last; i++) {
    uint32_t fcnt, wcnt, invf_offset;
    if (!read_entry(e, current, &fcnt, &wcnt, &invf_offset)) damaged("bad entry");
    int c = compare(current, stem);
    // Stems are in ascending order, so passing the sought one proves it absent.
    if (c > 0) return false;
    if (c == 0) {
      *found = {b.first_ordinal + i, fcnt, wcnt, invf_offset};
      return true;
    }
  }
  return false;
}

BlockedDict::Walk::Walk(const BlockedDict& dict, const unsigned char* from) : dict_(dict) {
  const size_t k = dict.block_of(from);
  // Every stem is after `from`: the walk starts at the first.
  if (k == dict.index_.size()) {
    open(0);
    return;
  }
  open(k);
  const Block b = dict.block(k);
  const uint32_t lo = dict.full_stem_of(b, from);
  std::string_view text;
  at_ = b.entries + dict.full_stem(b, lo, &text);
  entry_ = lo * dict.header_.lookback;
  current_[0] = 0;
  // Decodes up to the first stem not before `from` and leaves it pending for next() to deliver.
  // When `from` is after the block's last stem, advance() moves into the next block; at the
  // dictionary's end nothing is pending.
  while (advance()) {
    if (compare(current_, from) >= 0) {
      pending_ = true;
      return;
    }
  }
}

bool BlockedDict::Walk::open(size_t k) {
  block_ = k;
  // Zeroed before the range test so that, past the last block, advance() finds no entries and
  // keeps returning false.
  entry_ = count_ = 0;
  if (k >= dict_.index_.size()) return false;
  const Block b = dict_.block(k);
  std::string_view text;
  first_ordinal_ = b.first_ordinal;
  count_ = b.n;
  at_ = b.entries + dict_.full_stem(b, 0, &text);
  end_ = b.entries + b.entries_size;
  current_[0] = 0;
  return true;
}

bool BlockedDict::Walk::advance() {
  while (entry_ >= count_)
    if (!open(block_ + 1)) return false;
  le::Reader e(at_, static_cast<size_t>(end_ - at_));
  uint32_t fcnt, wcnt, invf_offset;
  if (!read_entry(e, current_, &fcnt, &wcnt, &invf_offset)) dict_.damaged("bad entry");
  at_ = e.pos();
  entry_at_ = {first_ordinal_ + entry_, fcnt, wcnt, invf_offset};
  entry_++;
  return true;
}

// The stem handed out is the walk's own buffer, which the following call overwrites; a caller that
// needs it longer must copy it.
bool BlockedDict::Walk::next(const unsigned char** stem, blocked_stem* found) {
  if (pending_) pending_ = false;
  else if (!advance()) return false;
  *stem = current_;
  *found = entry_at_;
  return true;
}

bool BlockedDict::lookup(std::string_view stem, blocked_stem* found) const {
  // Lengths are stored in one byte, so a longer stem cannot be present, nor would it fit the
  // buffer.
  if (stem.size() > 255) return false;
  unsigned char buf[256];
  return lookup(str255_set(buf, stem), found);
}

}  // namespace qv
