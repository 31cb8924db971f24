/*
 * Turns a query word into a stem, finds the stem in the dictionary and, for postings, follows the
 * entry's offset to a compressed list in the inverted file. The constructor opens and checks the
 * three files once, so that queries can rely on the stem method and the file size. lookup and
 * postings hold the mutex for their whole call because find, which they share, takes no lock;
 * stem_of takes none either.
 */
#include "src/collection_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "lib/messages.h"
#include "src/stemmer.h"
#include "src/words.h"

namespace qv {

namespace {

std::string file_path(const std::string& dir, const std::string& name, const char* suffix) {
  std::string path(dir);
  path.append("/").append(name).append(suffix);
  return path;
}

void read_chartab(const std::string& path, unsigned char* table) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) FatalError(1, "Couldn't open \"%s\": %s", path.c_str(), std::strerror(errno));
  unsigned char extra;
  // The second read asks for one byte more and must get nothing, so a file of 257 bytes is refused
  // like one of 255.
  if (std::fread(table, 1, CHARTAB_BYTES, f.get()) != CHARTAB_BYTES ||
      std::fread(&extra, 1, 1, f.get()) != 0)
    FatalError(1, "\"%s\" does not hold a table of %zu bytes", path.c_str(), CHARTAB_BYTES);
}

// The word rule of the inversion passes (up to MAXSTEMLEN bytes, at most
// MAXNUMERIC digits, no trailing blank) over `table` instead of the
// process-wide one.
bool is_start(const unsigned char* table, unsigned char c) { return table[c] && c != ' '; }

void skip_non_words(const unsigned char* table, const unsigned char*& pos,
                    const unsigned char* end) {
  while (pos < end && !is_start(table, *pos)) pos++;
}

void parse_stem_word(const unsigned char* table, unsigned char* word, const unsigned char*& pos,
                     const unsigned char* end) {
  ptrdiff_t avail = end - pos;
  int max = avail < MAXSTEMLEN ? static_cast<int>(avail) : MAXSTEMLEN;
  int len = 0, digits = 0;
  while (len < max) {
    unsigned char c = pos[len];
    if (!table[c]) break;
    // The digit over the limit is left unread and starts the next word: with a limit of 4, "12345"
    // gives "1234" and leaves "5", which stem_of then counts as a second word.
    if (is_digit(c) && ++digits > MAXNUMERIC) break;
    word[++len] = c;
  }
  while (len > 0 && word[len] == ' ') len--;
  word[0] = static_cast<unsigned char>(len);
  // Trailing blanks were dropped from len and so stay unread; skip_non_words passes over them, as
  // no word starts with a blank.
  pos += len;
}

}  // namespace

CollectionIndex::CollectionIndex(const std::string& dir, const std::string& name)
    : invf_path_(file_path(dir, name, INVF_SUFFIX)),
      dict_(file_path(dir, name, INVF_DICT_BLOCKED_SUFFIX).c_str()) {
  read_chartab(file_path(dir, name, CHARTAB_SUFFIX), chartab_);
  const char* dict_path = INVF_DICT_BLOCKED_SUFFIX;
  if (dict_.header().stem_method > 3)
    FatalError(1, "Stem method %u of \"%s/%s%s\" is not 0 to 3", dict_.header().stem_method,
               dir.c_str(), name.c_str(), dict_path);
  const char* path = invf_path_.c_str();
  invf_.reset(open_named_file(path, "rb", MAGIC_INVF, MAGIC_FATAL));
  read_invf_file_header(invf_.get(), path, &invf_header_);
  struct stat st;
  if (fstat(fileno(invf_.get()), &st) != 0) FatalError(1, "Cannot tell the size of \"%s\"", path);
  invf_size_ = static_cast<uint64_t>(st.st_size);
  // The end of a list, which postings narrows to 32 bits, never passes invf_size_, so this limit
  // covers the narrowing too.
  if (invf_size_ > INVF_MAX_BYTES) FatalError(1, "\"%s\" is longer than its offsets reach", path);
}

bool CollectionIndex::stem_of(std::string_view word, std::string* stem) const {
  const auto* pos = reinterpret_cast<const unsigned char*>(word.data());
  const unsigned char* end = pos + word.size();
  unsigned char buf[STEM_BUFFER_SIZE];
  skip_non_words(chartab_, pos, end);
  if (pos == end) return false;
  parse_stem_word(chartab_, buf, pos, end);
  skip_non_words(chartab_, pos, end);
  if (pos != end) return false;
  stemmer(stem_method(), buf);
  // The length byte is read after stemming, which may have changed it, and is copied too: a stem
  // of 3 letters makes 4 bytes.
  stem->assign(reinterpret_cast<const char*>(buf), size_t{buf[0]} + 1);
  return true;
}

bool CollectionIndex::find(std::string_view word, blocked_stem* found) {
  std::string stem;
  if (!stem_of(word, &stem)) return false;
  return dict_.lookup(reinterpret_cast<const unsigned char*>(stem.data()), found);
}

bool CollectionIndex::lookup(std::string_view word, word_entry* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_stem s;
  if (!find(word, &s)) return false;
  *found = {s.ordinal, s.fcnt, s.wcnt};
  return true;
}

std::vector<std::pair<uint32_t, uint32_t>> CollectionIndex::postings(std::string_view word) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint32_t, uint32_t>> result;
  blocked_stem s;
  if (!find(word, &s)) return result;
  const char* path = invf_path_.c_str();
  const uint32_t N = dict_.header().num_of_docs;
  const uint32_t b = invf_list_param(N, s.fcnt, path);
  // Besides refusing a bad offset, this keeps the subtraction from invf_size_ below from wrapping
  // round.
  if (s.invf_offset < INVF_LISTS_OFFSET || s.invf_offset >= invf_size_)
    FatalError(1, "A list offset of %u lies outside \"%s\"", s.invf_offset, path);

  // The dictionary gives where a list starts, not where it ends, so read no
  // more than f postings can take: a gap costs its quotient by b (at most
  // N / b over the list), a stop bit and the binary part, and a count c at
  // most 2c - 1 bits; the reader stops at the f-th posting.
  const uint64_t k = static_cast<uint64_t>(std::bit_width(b));
  // With N = 1000, f = 10 and b = 64, k is 7 and this gives 15 + 10 * 8 = 95 bits; at level 2 with
  // 15 occurrences 40 more make 135, so at most 135 / 8 + 2 = 18 bytes are read.
  uint64_t bits = N / b + uint64_t{s.fcnt} * (k + 1);
  if (level() >= 2) bits += 2 * uint64_t{s.wcnt} + s.fcnt;
  const uint64_t bytes = std::min(bits / 8 + 2, invf_size_ - s.invf_offset);
  read_invf_list_bytes(invf_.get(), path, s.invf_offset,
                       static_cast<uint32_t>(s.invf_offset + bytes), &list_);

  result.reserve(s.fcnt);
  InvfListReader reader(list_.get(), static_cast<size_t>(bytes), N, s.fcnt, level(), path);
  uint32_t doc, count;
  while (reader.postings_left() != 0 && reader.next(&doc, &count)) result.emplace_back(doc, count);
  return result;
}

}  // namespace qv
