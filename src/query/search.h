// Ranked and boolean search over a finished collection.
//
// Ranking is the cosine measure that the stored document lengths are made
// for. With N the documents of the inverted file and f_t the documents
// holding term t:
//
//   idf_t = ln(N / f_t), rounded to a float as the weights builder did;
//   w_dt  = f_dt * idf_t    (f_dt: t's occurrences in document d);
//   w_qt  = f_qt * idf_t    (f_qt: how often t's stem occurs in the query);
//   score(d) = sum over t of w_qt * w_dt, divided by W_d.
//
// A query is parsed and stemmed as the collection's text was, so every word
// of it is a term; words the collection lacks contribute nothing. A term of
// every document (idf 0) weighs nothing, so a document matches when its
// score is positive: documents of length 0 never do.
//
// Lists that together cover a good part of the collection are added term
// by term into one accumulator per document; shorter ones are merged
// document by document (one cursor per term, decoding as it goes), so a
// query of rare words needs no memory in proportion to the collection. A
// heap of the k best so far picks the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/query/boolean_query.h"
#include "src/query/collection_index.h"

namespace qv {

struct RankedResult {
  uint32_t document;
  double score;
};

// For a collection that is one shard of a larger one: the whole's N and,
// by the shard's stem ordinal, the whole's f_t, so that idf and the scores
// are those of the whole (the shard's lengths must be of the whole too).
struct GlobalTermStatistics {
  uint32_t num_of_docs;
  const uint32_t* fcnt;
};

// The min(k, matches) best documents for `query`, best first; equal scores
// in increasing document order. Reads the document lengths on first use
// (a FatalExit when the collection has none). With `whole`, idf is taken
// from its figures.
std::vector<RankedResult> ranked_search(CollectionIndex& index, std::string_view query, size_t k,
                                        const GlobalTermStatistics* whole = nullptr);

// The documents, ascending, of a boolean query term (a token of
// src/query/boolean_query.h, read by boolean_term_piece): a quoted phrase's,
// those of any key of a prefix ("comput*"), or else those holding every
// word of it. A term without any word (only non-word bytes) has none.
// Throws QueryError for a term the collection cannot answer.
std::vector<uint32_t> term_documents(CollectionIndex& index, std::string_view term);

// The documents, ascending, satisfying a boolean query (src/boolean_query.h);
// throws BooleanQueryError when it is malformed, and QueryError when one of
// its terms cannot be answered (every term is looked up first).
std::vector<uint32_t> boolean_search(CollectionIndex& index, std::string_view query);

}  // namespace qv
