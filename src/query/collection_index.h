// Looking words up in a built collection: its ".chartab" and ".wordrule",
// its blocked stem dictionary ".invf.dict.blocked" and its inverted file
// ".invf".
//
// A query word is parsed as the inversion passes parsed the collection's
// text: with the collection's own word rule and character table (never the
// process-wide ones, which another build may have replaced since) and the
// stemming method recorded in the dictionary header. The query must hold exactly one word:
// text with none, or with several (a word of more than 255 bytes, or one
// with a fifth digit, is several), finds nothing.
//
// Several threads may use one index at once, without taking turns: the
// dictionary is looked up where it is mapped, and the lists are decoded
// where ".invf" is mapped (or, where it cannot be, from positioned reads
// into the caller's buffer). The document lengths of ".text.idx.wgt", which ranking needs,
// are read on first use, from the file opened with the rest; so are the
// skips of ".invf.skips", where the collection has them, and the lengths in
// index words of ".invf.lengths", which BM25 needs.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/collection/collection_files.h"
#include "lib/mapped_file.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/invert/blocked_dict.h"
#include "src/invert/document_words.h"
#include "src/invert/inverted_file.h"
#include "src/invert/positions_file.h"
#include "src/invert/skip_file.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"

namespace qv {

// What a lookup of a word finds.
struct word_entry {
  uint32_t ordinal;      // its stem's position in the lexical order, from 0
  uint32_t documents;    // documents containing it (fcnt)
  uint32_t occurrences;  // its occurrences (wcnt)
};

// A file of a collection opened with the rest and loaded once, on first
// use, by whichever thread asks first. One that failed to load fails every
// later use with the same FatalExit.
template <typename Loaded>
struct LazyFile {
  std::string path;
  FilePtr file;        // until it is loaded
  int open_errno = 0;  // why it could not be opened; ENOENT: it is absent
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  std::unique_ptr<Loaded> value;
  std::unique_ptr<FatalExit> error;

  void open(std::string file_path) {
    path = std::move(file_path);
    file.reset(std::fopen(path.c_str(), "rb"));
    if (!file) open_errno = errno;
  }
  // The loaded value (null when `load` left none), loading it first with
  // load() on the first call.
  template <typename Load>
  const Loaded* get(Load&& load) {
    if (!loaded.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!loaded.load(std::memory_order_relaxed)) {
        try {
          load();
        } catch (const FatalExit& e) {
          error = std::make_unique<FatalExit>(e);
        }
        loaded.store(true, std::memory_order_release);
      }
    }
    if (error) throw *error;
    return value.get();
  }
};

// An open collection index. Lookups may come from several threads at once,
// without taking turns.
class CollectionIndex {
 public:
  // Opens "<dir>/<name>.chartab", ".wordrule" (where there is one),
  // ".invf.dict.blocked" and ".invf"; fatal, naming the file, when one is
  // missing or damaged, or names a word rule this library does not know.
  CollectionIndex(const std::string& dir, const std::string& name);
  ~CollectionIndex();
  CollectionIndex(const CollectionIndex&) = delete;
  CollectionIndex& operator=(const CollectionIndex&) = delete;

  // The stem of a query word, as a str255; false when the query does not
  // hold exactly one word.
  bool stem_of(std::string_view word, std::string* stem) const;

  // The stems, as str255s, of every word of `text` in order (repeats
  // kept); the words are those that the inversion passes would find in it.
  void stems_of(std::string_view text, std::vector<std::string>* stems) const;

  // False when the word's stem is not in the collection.
  bool lookup(std::string_view word, word_entry* found);

  // The dictionary entry of a stem given as a str255; false when absent.
  bool lookup_stem(const std::string& stem, blocked_stem* found);

  // A reader over the stem's list, in the mapped inverted file, or, where
  // it could not be mapped, read into `bytes` (grown when too short); the
  // reader must outlive neither `bytes` nor the index. The bytes may run
  // on into the next lists; the reader stops at the f-th posting all the
  // same.
  InvfListReader read_list(const blocked_stem& stem, XBuffer<unsigned char>* bytes) const;

  // The (document, occurrences in it) pairs of the word, in increasing
  // document order; empty when it is absent. Occurrences are 1 throughout
  // for an index of level 1, which keeps no counts.
  std::vector<std::pair<uint32_t, uint32_t>> postings(std::string_view word);

  int stem_method() const { return static_cast<int>(dict_.header().stem_method); }
  WordRule word_rule() const { return rule_; }
  // The collection's character table (CHARTAB_BYTES bytes), which its word
  // rule reads.
  const unsigned char* chartab() const { return chartab_; }
  // The stem dictionary, for walks through its order.
  const BlockedDict& dictionary() const { return dict_; }
  uint32_t level() const { return invf_header_.InvfLevel; }
  // The path of ".invf", for messages about its lists.
  const char* invf_path() const { return invf_path_.c_str(); }
  // N: the documents of the inverted file (paragraphs at level 3).
  uint32_t num_of_docs() const { return dict_.header().num_of_docs; }

  // W_d for documents d = 1..N at entry d - 1, from ".text.idx.wgt"; read
  // once, on first use. A missing file (a collection of level 1 has none)
  // or one that does not hold N records is a FatalExit naming it.
  const float* document_lengths();

  // The skips of ".invf.skips", read once, on first use; null when the
  // collection has none. A damaged file, or one of another inverted file,
  // is a FatalExit naming it.
  const SkipFile* skips();

  // L_d and their total, from ".invf.lengths", read once, on first use. A
  // missing file is a FatalExit naming it and how to add it; so is a
  // damaged one, or one of another inverted file.
  const DocumentWords& document_words();

  // The word positions of ".invf.positions", mapped and checked once, on
  // first use; null when the collection has none. A damaged file, or one
  // of another inverted file, is a FatalExit naming it.
  const PositionsFile* positions();
  // The path of ".invf.positions", for messages about it.
  const std::string& positions_path() const { return positions_.path; }

 private:
  bool find(std::string_view word, blocked_stem* found);
  void load_document_lengths();

  std::string invf_path_;
  std::string weights_path_;
  unsigned char chartab_[CHARTAB_BYTES];
  WordRule rule_ = WordRule::latin1;
  BlockedDict dict_;
  FilePtr invf_;
  uint64_t invf_size_ = 0;
  MappedFile invf_map_;  // the whole of ".invf", where it could be mapped
  invf_file_header invf_header_{};
  FilePtr weights_;         // ".text.idx.wgt" until its lengths are loaded
  int weights_errno_ = 0;   // why it could not be opened
  std::mutex lengths_mutex_;  // over loading lengths_ from weights_
  std::atomic<bool> lengths_loaded_{false};
  XBuffer<float> lengths_;
  // The query sidecars: opened with the rest (so that they are this
  // collection's even after a build has replaced its files) and loaded on
  // first use.
  std::string dir_, name_;
  LazyFile<SkipFile> skips_;          // ".invf.skips"
  LazyFile<DocumentWords> words_;     // ".invf.lengths"
  MappedFile positions_map_;          // what positions_ reads
  LazyFile<PositionsFile> positions_; // ".invf.positions"
  SkipFileKey invf_key() const;
};

}  // namespace qv
