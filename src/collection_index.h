// Looking words up in a built collection: its ".chartab", its blocked stem
// dictionary ".invf.dict.blocked" and its inverted file ".invf".
//
// A query word is parsed as the inversion passes parsed the collection's
// text: with the collection's own character table (never the process-wide
// one, which another build may have replaced since) and the stemming method
// recorded in the dictionary header. The query must hold exactly one word:
// text with none, or with several (a word of more than 255 bytes, or one
// with a fifth digit, is several), finds nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/xmalloc.h"
#include "src/blocked_dict.h"
#include "src/invf_format.h"
#include "src/qv_files.h"

namespace qv {

inline constexpr const char* CHARTAB_SUFFIX = ".chartab";
inline constexpr size_t CHARTAB_BYTES = 256;

// What a lookup of a word finds.
struct word_entry {
  uint32_t ordinal;      // its stem's position in the lexical order, from 0
  uint32_t documents;    // documents containing it (fcnt)
  uint32_t occurrences;  // its occurrences (wcnt)
};

// An open collection index. Lookups may come from several threads at once;
// they take turns on the open files.
class CollectionIndex {
 public:
  // Opens "<dir>/<name>.chartab", ".invf.dict.blocked" and ".invf"; fatal,
  // naming the file, when one is missing or damaged.
  CollectionIndex(const std::string& dir, const std::string& name);

  // The stem of a query word, as a str255; false when the query does not
  // hold exactly one word.
  bool stem_of(std::string_view word, std::string* stem) const;

  // False when the word's stem is not in the collection.
  bool lookup(std::string_view word, word_entry* found);

  // The (document, occurrences in it) pairs of the word, in increasing
  // document order; empty when it is absent. Occurrences are 1 throughout
  // for an index of level 1, which keeps no counts.
  std::vector<std::pair<uint32_t, uint32_t>> postings(std::string_view word);

  int stem_method() const { return static_cast<int>(dict_.header().stem_method); }
  uint32_t level() const { return invf_header_.InvfLevel; }

 private:
  bool find(std::string_view word, blocked_stem* found);

  std::string invf_path_;
  unsigned char chartab_[CHARTAB_BYTES];
  std::mutex mutex_;  // over dict_, invf_ and list_
  BlockedDict dict_;
  FilePtr invf_;
  uint64_t invf_size_ = 0;
  invf_file_header invf_header_{};
  XBuffer<unsigned char> list_;
};

}  // namespace qv
