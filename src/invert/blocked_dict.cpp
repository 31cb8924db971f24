#include "src/invert/blocked_dict.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"

namespace qv {

BlockedDict::BlockedDict(const char* path) : path_(path) {
  file_.reset(open_named_file(path, "rb", MAGIC_STEM_BLOCKED, MAGIC_FATAL));
  struct stat st;
  if (fstat(fileno(file_.get()), &st) != 0) damaged("cannot tell its size");
  file_size_ = static_cast<uint64_t>(st.st_size);

  std::vector<unsigned char> bytes;
  if (!le::read_record(file_.get(), STEM_DICT_HEADER_SIZE, &bytes)) damaged("short header");
  le::Reader h(bytes);
  header_.lookback = h.u32();
  header_.block_size = h.u32();
  header_.num_blocks = h.u32();
  header_.blocks_start = h.u32();
  header_.index_chars = h.u32();
  header_.num_of_docs = h.u32();
  header_.static_num_of_docs = h.u32();
  header_.num_of_words = h.u32();
  header_.stem_method = h.u32();
  if (header_.lookback == 0) damaged("lookback is 0");

  uint64_t index_size = uint64_t{header_.index_chars} + 4 * uint64_t{header_.num_blocks};
  if (BLOCKED_DICT_HEADER_END + index_size > header_.blocks_start ||
      header_.blocks_start > file_size_)
    damaged("the block index does not fit");
  if (!le::read_record(file_.get(), static_cast<size_t>(index_size), &bytes))
    damaged("short block index");
  le::Reader r(bytes);
  index_.reserve(header_.num_blocks);
  const uint64_t blocks_bytes = file_size_ - header_.blocks_start;
  for (uint32_t k = 0; k < header_.num_blocks; k++) {
    IndexEntry e;
    uint8_t len = r.u8();
    const unsigned char* text = r.take(len);
    e.offset = r.u32();
    if (!r.ok()) damaged("short block index");
    e.first.assign(1, static_cast<char>(len));
    e.first.append(reinterpret_cast<const char*>(text), len);
    // Blocks lie back to back, each with at least its head.
    uint64_t least = k == 0 ? 0 : uint64_t{index_.back().offset} + BLOCK_HEAD_SIZE;
    if ((k == 0 && e.offset != 0) || e.offset < least || e.offset >= blocks_bytes)
      damaged("bad block offset");
    index_.push_back(std::move(e));
  }
  if (r.remaining() != 0) damaged("index_chars disagrees with the block index");
}

void BlockedDict::damaged(const char* what) const {
  FatalError(1, "Damaged blocked dictionary \"%s\": %s", path_.c_str(), what);
}

void BlockedDict::read_block(size_t k) {
  if (block_number_ == k) return;
  block_number_ = SIZE_MAX;
  uint64_t start = uint64_t{header_.blocks_start} + index_[k].offset;
  uint64_t end = k + 1 < index_.size() ? uint64_t{header_.blocks_start} + index_[k + 1].offset
                                      : file_size_;
  block_.resize(static_cast<size_t>(end - start));
  if (fseeko(file_.get(), static_cast<off_t>(start), SEEK_SET) != 0 ||
      std::fread(block_.data(), 1, block_.size(), file_.get()) != block_.size())
    damaged("short block");
  block_number_ = k;
}

bool BlockedDict::lookup(const unsigned char* stem, blocked_stem* found) {
  // The last block whose first stem is not after the one sought.
  auto after = std::upper_bound(index_.begin(), index_.end(), stem,
                                [](const unsigned char* s, const IndexEntry& e) {
                                  return compare(s, reinterpret_cast<const unsigned char*>(
                                                        e.first.data())) < 0;
                                });
  if (after == index_.begin()) return false;
  size_t k = static_cast<size_t>(after - index_.begin()) - 1;
  read_block(k);

  le::Reader head(block_);
  uint32_t first_ordinal = head.u32();
  head.u32();  // the last stem's list length
  uint32_t n = head.u16();
  uint32_t full = (n + header_.lookback - 1) / header_.lookback;
  const unsigned char* offsets = head.take(2 * size_t{full});
  if (!head.ok() || n == 0) damaged("short block");
  const unsigned char* entries = head.pos();
  const size_t entries_size = head.remaining();

  // A stem stored in full: its bytes and the size of the entry's text.
  auto full_stem = [&](uint32_t j, std::string_view* text) {
    size_t at = le::get_u16(offsets + 2 * size_t{j});
    le::Reader e(entries + std::min(at, entries_size), entries_size - std::min(at, entries_size));
    uint8_t p = e.u8();
    uint8_t s = e.u8();
    const unsigned char* bytes = e.take(s);
    if (!e.ok() || p != 0) damaged("bad in-block index");
    *text = {reinterpret_cast<const char*>(bytes), s};
    return at;
  };
  auto compare_text = [&](std::string_view text) {
    unsigned char buf[256];
    return compare(str255_set(buf, text), stem);
  };

  // The last stem stored in full that is not after the one sought, then a
  // walk through the front-coded entries behind it.
  uint32_t lo = 0, hi = full;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    std::string_view text;
    full_stem(mid, &text);
    if (compare_text(text) <= 0) lo = mid;
    else hi = mid;
  }
  std::string_view text;
  size_t at = full_stem(lo, &text);
  le::Reader e(entries + at, entries_size - at);
  unsigned char current[256] = {};
  uint32_t last = std::min(n, (lo + 1) * header_.lookback);
  for (uint32_t i = lo * header_.lookback; i < last; i++) {
    uint8_t p = e.u8();
    uint8_t s = e.u8();
    const unsigned char* bytes = e.take(s);
    uint32_t fcnt = e.u32(), wcnt = e.u32(), invf_offset = e.u32();
    if (!e.ok() || p > current[0] || p + s > 255) damaged("bad entry");
    std::memcpy(current + 1 + p, bytes, s);
    current[0] = static_cast<unsigned char>(p + s);
    int c = compare(current, stem);
    if (c > 0) return false;
    if (c == 0) {
      *found = {first_ordinal + i, fcnt, wcnt, invf_offset};
      return true;
    }
  }
  return false;
}

bool BlockedDict::lookup(std::string_view stem, blocked_stem* found) {
  if (stem.size() > 255) return false;
  unsigned char buf[256];
  return lookup(str255_set(buf, stem), found);
}

}  // namespace qv
