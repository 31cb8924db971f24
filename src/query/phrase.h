// Phrases: documents where the index words of a phrase occur next to each
// other, in order, counting index words (so punctuation between them does
// not matter). They need the collection's positions (".invf.positions").
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "src/query/collection_index.h"

namespace qv {

// The (document, occurrences of the phrase in it) pairs of `phrase` (text,
// parsed and stemmed as the collection's text was), in increasing document
// order. A phrase of one index word is that word's postings; one of none,
// or with a word the collection lacks, has none. Throws QueryError
// (src/query/query_terms.h), naming the missing file, when the phrase has
// two words or more and the collection has no positions.
std::vector<std::pair<uint32_t, uint32_t>> phrase_postings(CollectionIndex& index,
                                                           std::string_view phrase);

}  // namespace qv
