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
  if (header_.lookback == 0) damaged("lookback is 0");

  uint64_t index_size = uint64_t{header_.index_chars} + 4 * uint64_t{header_.num_blocks};
  if (BLOCKED_DICT_HEADER_END + index_size > header_.blocks_start ||
      header_.blocks_start > file_size_)
    damaged("the block index does not fit");
  le::Reader r(bytes_ + BLOCKED_DICT_HEADER_END, static_cast<size_t>(index_size));
  index_.reserve(header_.num_blocks);
  const uint64_t blocks_bytes = file_size_ - header_.blocks_start;
  for (uint32_t k = 0; k < header_.num_blocks; k++) {
    IndexEntry e;
    e.first = r.pos();
    r.take(r.u8());
    e.offset = r.u32();
    if (!r.ok()) damaged("short block index");
    // Blocks lie back to back, each with at least its head.
    uint64_t least = k == 0 ? 0 : uint64_t{index_.back().offset} + BLOCK_HEAD_SIZE;
    if ((k == 0 && e.offset != 0) || e.offset < least || e.offset >= blocks_bytes)
      damaged("bad block offset");
    index_.push_back(e);
  }
  if (r.remaining() != 0) damaged("index_chars disagrees with the block index");
}

void BlockedDict::damaged(const char* what) const {
  FatalError(1, "Damaged blocked dictionary \"%s\": %s", path_.c_str(), what);
}

bool BlockedDict::lookup(const unsigned char* stem, blocked_stem* found) const {
  // The last block whose first stem is not after the one sought.
  auto after = std::upper_bound(index_.begin(), index_.end(), stem,
                                [](const unsigned char* s, const IndexEntry& e) {
                                  return compare(s, e.first) < 0;
                                });
  if (after == index_.begin()) return false;
  size_t k = static_cast<size_t>(after - index_.begin()) - 1;
  const uint64_t start = uint64_t{header_.blocks_start} + index_[k].offset;
  const uint64_t end = k + 1 < index_.size() ? uint64_t{header_.blocks_start} + index_[k + 1].offset
                                            : file_size_;
  le::Reader head(bytes_ + start, static_cast<size_t>(end - start));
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

bool BlockedDict::lookup(std::string_view stem, blocked_stem* found) const {
  if (stem.size() > 255) return false;
  unsigned char buf[256];
  return lookup(str255_set(buf, stem), found);
}

}  // namespace qv
