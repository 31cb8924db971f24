// Lookups, prefix walks, postings and document lengths of a collection
// with one of its files replaced by the input.
#include <string>

#include "lib/local_strings.h"
#include "src/query/collection_index.h"
#include "src/query/prefix_keys.h"
#include "src/query/query_terms.h"
#include "tests/fuzz/file_target.h"

namespace {

// Words of the base text, one absent word and words either side of the
// dictionary's ends.
const char* const kWords[] = {"the",   "mapping", "chunks", "option", "def",  "self",
                              "return", "zzzzzz", "0",      "a",      "1234", "import"};
// Prefixes of the base text's words, and one past every key.
const char* const kPrefixes[] = {"se", "re", "ch", "de", "zz", "im", "op"};

}  // namespace

namespace qv_fuzz {

FileTarget make_target() {
  FileTarget t;
  t.dir = build_collection();
  t.slots = {{t.dir, ".chartab"}, {t.dir, ".invf.dict.blocked"}, {t.dir, ".invf"}, {t.dir, ".text.idx.wgt"}};
  return t;
}

void read_damaged(const FileTarget& t) {
  qv::CollectionIndex index(t.dir, kName);
  uint32_t n = index.num_of_docs();
  for (const char* word : kWords) {
    qv::word_entry entry;
    index.lookup(word, &entry);
    uint32_t last = 0;
    for (const auto& [doc, count] : index.postings(word)) {
      // A list that decodes to documents out of order or out of range
      // must have been refused.
      if (doc <= last || doc > n || count == 0) std::abort();
      last = doc;
    }
  }
  for (const char* prefix : kPrefixes) {
    try {
      for (const auto& [key, entry] : qv::prefix_keys(index, prefix)) {
        if (key.compare(0, 2, prefix) != 0) std::abort();
        (void)entry;
      }
    } catch (const qv::QueryError&) {
      // More than the limit of keys: a damaged dictionary may say so.
    }
  }
  // A walk through every stem, however the blocks are damaged, ends.
  unsigned char from[256] = {0};
  qv::BlockedDict::Walk walk(index.dictionary(), from);
  const unsigned char* stem;
  qv::blocked_stem entry;
  while (walk.next(&stem, &entry)) {
  }
  const float* lengths = index.document_lengths();
  float sum = 0;
  for (uint32_t d = 0; d < n; d++) sum += lengths[d];
  (void)sum;
}

}  // namespace qv_fuzz
