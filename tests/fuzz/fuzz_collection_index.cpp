// Lookups, postings and document lengths of a collection with one of its
// files replaced by the input.
#include <cstdint>
#include <string>

#include "src/collection_index.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Target {
  std::string dir = qv_fuzz::build_collection();
  std::vector<qv_fuzz::Slot> slots{{dir, ".chartab"}, {dir, ".invf.dict.blocked"}, {dir, ".invf"},
                                   {dir, ".text.idx.wgt"}};
};

Target& target() {
  static Target t;
  return t;
}

// Words of the base text, one absent word and words either side of the
// dictionary's ends.
const char* const kWords[] = {"the",   "mapping", "chunks", "option", "def",  "self",
                              "return", "zzzzzz", "0",      "a",      "1234", "import"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::maybe_write_seeds(target().slots);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = target();
  qv_fuzz::with_replaced(t.slots, data, size, [&] {
    qv::CollectionIndex index(t.dir, qv_fuzz::kName);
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
  });
  return 0;
}
