#include "src/query/phrase.h"

#include <string>

#include "src/query/query_terms.h"

namespace qv {

// Placeholder until positions exist: a phrase of several words cannot be
// answered yet.
std::vector<std::pair<uint32_t, uint32_t>> phrase_postings(CollectionIndex& index,
                                                           std::string_view phrase) {
  std::vector<std::string> stems;
  index.stems_of(phrase, &stems);
  if (stems.size() <= 1) {
    if (stems.empty()) return {};
    std::vector<std::pair<uint32_t, uint32_t>> found;
    blocked_stem s;
    if (!index.lookup_stem(stems[0], &s)) return found;
    XBuffer<unsigned char> bytes;
    InvfListReader reader = index.read_list(s, &bytes);
    uint32_t doc, freq;
    while (reader.next(&doc, &freq)) found.emplace_back(doc, freq);
    return found;
  }
  throw QueryError("the collection has no positions for phrases");
}

}  // namespace qv
