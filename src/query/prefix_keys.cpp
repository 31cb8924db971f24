#include "src/query/prefix_keys.h"

#include "src/query/query_terms.h"

namespace qv {

// Placeholder until the dictionary can be read by ranges.
std::string folded_prefix(const CollectionIndex&, std::string_view text) {
  throw QueryError("prefix '" + std::string(text) + "*' cannot be searched yet");
}

std::vector<blocked_stem> prefix_stems(CollectionIndex& index, std::string_view text) {
  folded_prefix(index, text);
  return {};
}

}  // namespace qv
