// Lookups, postings and document lengths of a collection with one of its
// files replaced by the input.
#include <string>

#include "src/query/collection_index.h"
#include "tests/fuzz/file_target.h"

namespace {

// Words of the base text, one absent word and words either side of the
// dictionary's ends.
const char* const kWords[] = {"the",   "mapping", "chunks", "option", "def",  "self",
                              "return", "zzzzzz", "0",      "a",      "1234", "import"};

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
  const float* lengths = index.document_lengths();
  float sum = 0;
  for (uint32_t d = 0; d < n; d++) sum += lengths[d];
  (void)sum;
}

}  // namespace qv_fuzz
