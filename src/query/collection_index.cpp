/*
 * Opens the files of one collection and answers what a query needs of them: stems of words,
 * dictionary entries, posting lists and data per document. A word goes through stem_of to a stem,
 * through dict_ to an entry with an offset and counts, and through read_list to a reader over the
 * list's bytes. The constructor reads the small tables and the inverted file's header at once, but
 * only opens the four side files, keeping errno where that fails. Each side file is parsed on
 * first use, under its own mutex and loaded flag, so a problem with it surfaces only in queries
 * that ask for it.
 */
#include "src/query/collection_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/text/text_format.h"
#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"

namespace qv {

namespace {

void read_chartab(const std::string& path, unsigned char* table) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) FatalSystemError(1, errno, path, "Couldn't open \"%s\"", path.c_str());
  unsigned char extra;
  // The read of one byte more has to come back empty: a longer file is refused just as a shorter
  // one is.
  if (std::fread(table, 1, CHARTAB_BYTES, f.get()) != CHARTAB_BYTES ||
      std::fread(&extra, 1, 1, f.get()) != 0)
    FatalError(1, "\"%s\" does not hold a table of %zu bytes", path.c_str(), CHARTAB_BYTES);
}

}  // namespace

// A collection without this file gets latin1; a file that exists but cannot be opened is fatal,
// since guessing the rule could split words differently from the index.
WordRule read_word_rule(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return WordRule::latin1;
    FatalSystemError(1, errno, path, "Couldn't open \"%s\"", path.c_str());
  }
  char text[64];
  const size_t n = std::fread(text, 1, sizeof text, f.get());
  WordRule rule;
  // A full buffer is refused unparsed, as the file may go on beyond it; so at most 63 bytes are
  // ever taken as a rule.
  if (n == sizeof text || !parse_word_rule(std::string_view(text, n), &rule)) {
    // The message shows at most 40 bytes, without trailing line ends and with control and
    // non-ASCII bytes as '?', so a binary file cannot garble the terminal.
    std::string shown(text, n < 40 ? n : 40);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    FatalError(1, "\"%s\" names the word rule \"%s\", which this version does not know", path.c_str(),
               shown.c_str());
  }
  return rule;
}

CollectionIndex::CollectionIndex(const std::string& dir, const std::string& name)
    : invf_path_(collection_file_path(dir, name, INVF_SUFFIX)),
      weights_path_(collection_file_path(dir, name, TEXT_IDX_WGT_SUFFIX)),
      skips_path_(collection_file_path(dir, name, INVF_SKIPS_SUFFIX)),
      dict_(collection_file_path(dir, name, INVF_DICT_BLOCKED_SUFFIX).c_str()) {
  read_chartab(collection_file_path(dir, name, CHARTAB_SUFFIX), chartab_);
  rule_ = read_word_rule(collection_file_path(dir, name, WORDRULE_SUFFIX));
  const char* dict_path = INVF_DICT_BLOCKED_SUFFIX;
  if (dict_.header().stem_method > 3)
    FatalError(1, "Stem method %u of \"%s/%s%s\" is not 0 to 3", dict_.header().stem_method,
               dir.c_str(), name.c_str(), dict_path);
  const char* path = invf_path_.c_str();
  invf_.reset(open_named_file(path, "rb", MAGIC_INVF, MAGIC_FATAL));
  read_invf_file_header(invf_.get(), path, &invf_header_);
  struct stat st;
  // The size taken here bounds every list read later and is part of the key the side files are
  // opened with.
  if (fstat(fileno(invf_.get()), &st) != 0) FatalError(1, "Cannot tell the size of \"%s\"", path);
  invf_size_ = static_cast<uint64_t>(st.st_size);
  if (invf_size_ > INVF_MAX_BYTES) FatalError(1, "\"%s\" is longer than its offsets reach", path);
  // Lists are read in place where the file can be mapped. A build replaces
  // the file by a rename, never by writing over it, so the mapping stays
  // that of this collection.
  if (!invf_map_.map(fileno(invf_.get())) || invf_map_.size() != invf_size_) invf_map_.close();
  // Opened now, read on first use: the lengths then come from this
  // collection even after another build has replaced its files.
  weights_.reset(std::fopen(weights_path_.c_str(), "rb"));
  // Kept now because later calls overwrite errno; the first use of the file reports it.
  if (!weights_) weights_errno_ = errno;
  skips_file_.reset(std::fopen(skips_path_.c_str(), "rb"));
  if (!skips_file_) skips_errno_ = errno;
  dir_ = dir;
  name_ = name;
  words_path_ = collection_file_path(dir, name, INVF_LENGTHS_SUFFIX);
  words_file_.reset(std::fopen(words_path_.c_str(), "rb"));
  if (!words_file_) words_errno_ = errno;
  positions_path_ = collection_file_path(dir, name, INVF_POSITIONS_SUFFIX);
  positions_file_.reset(std::fopen(positions_path_.c_str(), "rb"));
  if (!positions_file_) positions_errno_ = errno;
}

CollectionIndex::~CollectionIndex() = default;

// True only if the text gives exactly one stem; with none or several it is false, though with
// several the first is already in *stem. The stem is stored in its str255 form, str255_size(s)
// bytes, because dict_.lookup gets a bare pointer and no length.
bool CollectionIndex::stem_of(std::string_view word, std::string* stem) const {
  int found = 0;
  for_each_stem_word(rule_, chartab_, reinterpret_cast<const unsigned char*>(word.data()), word.size(),
                     stem_method(), [&](const unsigned char* s) {
                       if (found++ == 0) stem->assign(reinterpret_cast<const char*>(s), str255_size(s));
                     });
  return found == 1;
}

// Appends to *stems without clearing it and keeps repeats, so a caller can gather several texts in
// one vector.
void CollectionIndex::stems_of(std::string_view text, std::vector<std::string>* stems) const {
  for_each_stem_word(rule_, chartab_, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     stem_method(), [&](const unsigned char* s) {
                       stems->emplace_back(reinterpret_cast<const char*>(s), str255_size(s));
                     });
}

// Text that gives no stem or more than one counts as not found, the same as a stem the dictionary
// lacks.
bool CollectionIndex::find(std::string_view word, blocked_stem* found) {
  std::string stem;
  if (!stem_of(word, &stem)) return false;
  return dict_.lookup(reinterpret_cast<const unsigned char*>(stem.data()), found);
}

bool CollectionIndex::lookup(std::string_view word, word_entry* found) {
  blocked_stem s;
  if (!find(word, &s)) return false;
  *found = {s.ordinal, s.fcnt, s.wcnt};
  return true;
}

// `stem` must already be in the str255 form that stem_of and stems_of produce; plain characters
// would be misread.
bool CollectionIndex::lookup_stem(const std::string& stem, blocked_stem* found) {
  return dict_.lookup(reinterpret_cast<const unsigned char*>(stem.data()), found);
}

// The reader is handed a pointer into the mapping or, without one, into *bytes. Keep this index
// and the buffer alive and unchanged while the reader is in use.
InvfListReader CollectionIndex::read_list(const blocked_stem& s, XBuffer<unsigned char>* bytes) const {
  const char* path = invf_path_.c_str();
  const uint32_t N = num_of_docs();
  const uint32_t b = invf_list_param(N, s.fcnt, path);
  // Besides catching a damaged dictionary, this keeps invf_size_ - s.invf_offset below from
  // wrapping round.
  if (s.invf_offset < INVF_LISTS_OFFSET || s.invf_offset >= invf_size_)
    FatalError(1, "A list offset of %u lies outside \"%s\"", s.invf_offset, path);

  // The dictionary gives where a list starts, not where it ends, so read no
  // more than f postings can take: a gap costs its quotient by b (at most
  // N / b over the list), a stop bit and the binary part, and a count c at
  // most 2c - 1 bits; the reader stops at the f-th posting.
  const uint64_t k = static_cast<uint64_t>(std::bit_width(b));
  // With N = 1000, b = 64 and 10 postings, k is 7 and this gives 15 + 10 * 8 = 95 bits.
  uint64_t bits = N / b + uint64_t{s.fcnt} * (k + 1);
  // If those postings count 25 words, this adds 50 + 10 = 60 bits, for 155 in all. That is above
  // the bound of 2 * 25 - 10 = 40, so the estimate errs on the long side.
  if (level() >= 2) bits += 2 * uint64_t{s.wcnt} + s.fcnt;
  // The 2 covers the division's rounding and a spare byte: 155 bits give 21 bytes. The minimum
  // stops a list near the end of the file from reaching past it.
  const size_t n = static_cast<size_t>(std::min(bits / 8 + 2, invf_size_ - s.invf_offset));
  if (invf_map_.data()) {
    InvfListReader reader(invf_map_.data() + s.invf_offset, n, N, s.fcnt, level(), path);
    // n is an upper bound, so bytes of the following list may well lie within the range.
    reader.allow_bytes_after();
    return reader;
  }
  // The buffer only grows, so a caller passing the same one for list after list seldom allocates.
  if (bytes->size() < n && !bytes->allocate(n))
    FatalError(1, "No memory for a list of %zu bytes of \"%s\"", n, path);
  // Positioned reads leave the stream's offset alone, so threads share the
  // descriptor without taking turns.
  const int fd = fileno(invf_.get());
  unsigned char* dst = bytes->get();
  uint64_t at = s.invf_offset;
  for (size_t left = n; left > 0;) {
    ssize_t got = ::pread(fd, dst, left, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size taken at opening; going on would loop forever.
    if (got <= 0) FatalError(1, "Unable to read a list of \"%s\"", path);
    dst += got;
    at += static_cast<uint64_t>(got);
    left -= static_cast<size_t>(got);
  }
  InvfListReader reader(bytes->get(), n, N, s.fcnt, level(), path);
  reader.allow_bytes_after();
  return reader;
}

// Empty when the word is not found; otherwise (document, count) pairs in list order.
std::vector<std::pair<uint32_t, uint32_t>> CollectionIndex::postings(std::string_view word) {
  std::vector<std::pair<uint32_t, uint32_t>> result;
  blocked_stem s;
  if (!find(word, &s)) return result;
  XBuffer<unsigned char> bytes;
  InvfListReader reader = read_list(s, &bytes);
  result.reserve(s.fcnt);
  uint32_t doc, count;
  while (reader.next(&doc, &count)) result.emplace_back(doc, count);
  return result;
}

// Entry d - 1 is the length of document d. The acquire load pairs with the release store, so a
// thread that sees the flag set also sees the filled array without taking the mutex; the second
// test, under the mutex, keeps waiting threads from loading again.
const float* CollectionIndex::document_lengths() {
  if (!lengths_loaded_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(lengths_mutex_);
    if (!lengths_loaded_.load(std::memory_order_relaxed)) {
      load_document_lengths();
      lengths_loaded_.store(true, std::memory_order_release);
    }
  }
  return lengths_.get();
}

// ".text.idx.wgt": after the magic, one (start offset, W_d as a float)
// record per document of the inverted file, then a closing record.
void CollectionIndex::load_document_lengths() {
  const char* path = weights_path_.c_str();
  auto fail = [path](const char* what) {
    throw FatalExit(1, std::string("\"") + path + "\" " + what);
  };
  if (!weights_) FatalSystemError(1, weights_errno_, path, "Unable to open \"%s\"", path);
  FilePtr file = std::move(weights_);
  // The records are read where the file is mapped: nothing is copied but
  // the lengths themselves.
  MappedFile map;
  if (!map.map(fileno(file.get()))) FatalSystemError(1, errno, path, "Unable to map \"%s\"", path);
  const unsigned char* bytes = map.data();
  const size_t size = map.size();
  // The size is tested first, so the magic number is not read from a shorter file.
  if (size < 4 || le::get_u32(bytes) != MAGIC_TEXT_IDX_WGT) fail("has the wrong magic number");
  const uint32_t N = num_of_docs();
  // For N = 3 the right size is 4 + 8 * 4 = 36 bytes: under 28 a document's record is missing,
  // while 28 lacks just the closing record and fails the next test. The 64-bit product cannot
  // overflow.
  if (size < 4 + 8 * uint64_t{N}) fail("holds fewer weight records than the inverted file has documents");
  if (size != 4 + 8 * (uint64_t{N} + 1))
    fail("does not hold one weight record per document of the inverted file and a closing record");
  XBuffer<float> lengths;
  if (!lengths.allocate(N)) throw FatalExit(1, std::string("No memory to read \"") + path + "\"");
  const unsigned char* records = bytes + 4;
  for (uint32_t d = 0; d < N; d++) {
    // The 4 skips the record's start offset.
    const float w = le::get_f32(records + 8 * size_t{d} + 4);
    // Written as a negated range so that NaN, which fails both comparisons, is refused along with
    // negative and infinite values.
    if (!(w >= 0.0f && w <= 3.4e38f)) fail("holds an impossible document length");
    lengths[d] = w;
  }
  // Handed over only once every record has passed, so lengths_ never holds a partly checked array.
  lengths_ = std::move(lengths);
}

}  // namespace qv

namespace qv {

// Null means the collection has no skip file, which is not an error. Both the result and a stored
// error are written before the flag is set, so they can be read below without the mutex.
const SkipFile* CollectionIndex::skips() {
  if (!skips_loaded_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(skips_mutex_);
    if (!skips_loaded_.load(std::memory_order_relaxed)) {
      // A file that failed once fails every query the same way.
      try {
        load_skips();
      } catch (const FatalExit& e) {
        skips_error_ = std::make_unique<FatalExit>(e);
      }
      skips_loaded_.store(true, std::memory_order_release);
    }
  }
  // Throws a copy; the stored error stays for later callers.
  if (skips_error_) throw *skips_error_;
  return skips_.get();
}

void CollectionIndex::load_skips() {
  const std::string& path = skips_path_;
  if (!skips_file_) {
    if (skips_errno_ == ENOENT) return;
    FatalSystemError(1, skips_errno_, path, "Unable to open \"%s\"", path.c_str());
  }
  FilePtr file = std::move(skips_file_);
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0 || st.st_size < 0)
    throw FatalExit(1, "Cannot tell the size of \"" + path + "\"");
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    throw FatalExit(1, "Unable to read \"" + path + "\"");
  // Describes the inverted file opened here, for matching the skip file against it.
  const SkipFileKey key{invf_header_.no_of_words, num_of_docs(), invf_header_.no_of_ptrs,
                        invf_header_.InvfLevel, invf_size_};
  // `bytes` ends with this function, so a SkipFile must not hold on to pointers into it.
  skips_ = std::make_unique<SkipFile>(bytes.data(), bytes.size(), key, path);
}

}  // namespace qv

namespace qv {

// Returns a reference, as there is no "none" here: unlike skips(), a missing file is an error,
// kept and thrown again on each call.
const DocumentWords& CollectionIndex::document_words() {
  if (!words_loaded_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(words_mutex_);
    if (!words_loaded_.load(std::memory_order_relaxed)) {
      try {
        load_document_words();
      } catch (const FatalExit& e) {
        words_error_ = std::make_unique<FatalExit>(e);
      }
      words_loaded_.store(true, std::memory_order_release);
    }
  }
  if (words_error_) throw *words_error_;
  return *words_;
}

void CollectionIndex::load_document_words() {
  const std::string& path = words_path_;
  if (!words_file_) {
    if (words_errno_ == ENOENT)
      throw FatalExit(1, "\"" + path + "\" is missing: BM25 ranking needs the documents' lengths in index "
                         "words, which `qvindexer add-skips " + dir_ + " " + name_ + "` adds");
    FatalSystemError(1, words_errno_, path, "Unable to open \"%s\"", path.c_str());
  }
  FilePtr file = std::move(words_file_);
  MappedFile map;
  if (!map.map(fileno(file.get()))) FatalSystemError(1, errno, path, "Unable to map \"%s\"", path.c_str());
  const SkipFileKey key{invf_header_.no_of_words, num_of_docs(), invf_header_.no_of_ptrs,
                        invf_header_.InvfLevel, invf_size_};
  // The mapping is local and does not outlast this call, so a DocumentWords must not rely on it
  // afterwards.
  words_ = std::make_unique<DocumentWords>(map.data(), map.size(), key, path);
}

}  // namespace qv

namespace qv {

// Null when the collection has no positions file; callers must test for it.
const PositionsFile* CollectionIndex::positions() {
  if (!positions_loaded_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(positions_mutex_);
    if (!positions_loaded_.load(std::memory_order_relaxed)) {
      // A file that failed once fails every query the same way.
      try {
        load_positions();
      } catch (const FatalExit& e) {
        positions_error_ = std::make_unique<FatalExit>(e);
      }
      positions_loaded_.store(true, std::memory_order_release);
    }
  }
  if (positions_error_) throw *positions_error_;
  return positions_.get();
}

void CollectionIndex::load_positions() {
  const std::string& path = positions_path_;
  if (!positions_file_) {
    if (positions_errno_ == ENOENT) return;
    FatalSystemError(1, positions_errno_, path, "Unable to open \"%s\"", path.c_str());
  }
  FilePtr file = std::move(positions_file_);
  // Unlike the other side files, this one is mapped into a member, so its bytes stay available to
  // positions_ after loading.
  if (!positions_map_.map(fileno(file.get())))
    FatalSystemError(1, errno, path, "Unable to map \"%s\"", path.c_str());
  const SkipFileKey key{invf_header_.no_of_words, num_of_docs(), invf_header_.no_of_ptrs,
                        invf_header_.InvfLevel, invf_size_};
  positions_ = std::make_unique<PositionsFile>(positions_map_.data(), positions_map_.size(), key, path);
}

}  // namespace qv
