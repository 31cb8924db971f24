// Ranked and boolean search over a finished collection.
//
// Two rankings. With N the documents of the inverted file, f_t the
// documents holding term t, f_dt t's occurrences in document d and f_qt
// how often t comes in the query:
//
// The cosine measure that the stored document lengths W_d are made for:
//
//   idf_t = ln(N / f_t), rounded to a float as the weights builder did;
//   score(d) = sum over t of (f_qt * idf_t) * (f_dt * idf_t), divided by W_d.
//
// BM25, over the documents' lengths L_d in index words (".invf.lengths")
// and their mean avgL:
//
//   idf_t = ln(1 + (N - f_t + 0.5) / (f_t + 0.5));
//   score(d) = sum over t of f_qt * idf_t * f_dt * (k1 + 1)
//                               / (f_dt + k1 * (1 - b + b * L_d / avgL)).
//
// A query is made of pieces (src/query/query_terms.h), parsed and stemmed
// as the collection's text was: each index word of a words piece is a term,
// each key a prefix stands for is a term, and a phrase of several words is
// one term, whose f_dt are its occurrences in d and f_t the documents
// holding it. The same key from several pieces is one term, its f_qt
// their sum; keys the collection lacks contribute nothing. A term of every
// document (cosine idf 0) weighs nothing, so a document matches when its
// score is positive: documents of length 0 never do.
//
// Lists that together cover a good part of the collection are added term
// by term into one accumulator per document; shorter ones are merged
// document by document (one cursor per term, decoding as it goes), so a
// query of rare words needs no memory in proportion to the collection; and
// long lists of a large collection go through MaxScore over their skips.
// A heap of the k best so far picks the result. Every way scores a
// document the same, to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/query/boolean_query.h"
#include "src/query/collection_index.h"

namespace qv {

enum class Ranking { cosine, bm25 };

struct RankingOptions {
  Ranking ranking = Ranking::cosine;
  double k1 = 1.2, b = 0.75;  // BM25's; k1 >= 0 and 0 <= b <= 1
};

struct RankedResult {
  uint32_t document;
  double score;
};

// For a collection that is one shard of a larger one: the whole's N, by
// the shard's stem ordinal the whole's f_t, the whole's mean L_d and the
// whole's documents of the query's phrases (keyed as phrase_documents()
// keys them), so that idf and the scores are those of the whole (the
// shard's W_d must be of the whole too).
struct GlobalTermStatistics {
  uint32_t num_of_docs;
  const uint32_t* fcnt;
  double average_words = 0;  // 0: the shard's own
  const std::unordered_map<std::string, uint32_t>* phrase_documents = nullptr;
};

// The min(k, matches) best documents for `query`, best first; equal scores
// in increasing document order. Reads the document lengths W_d (cosine)
// or L_d (BM25) on first use: a FatalExit when the collection has none.
// With `whole`, idf and avgL are taken from its figures. Throws QueryError
// (src/query/query_terms.h) for a piece the collection cannot answer.
std::vector<RankedResult> ranked_search(CollectionIndex& index, std::string_view query, size_t k,
                                        const RankingOptions& options = {},
                                        const GlobalTermStatistics* whole = nullptr);

// The phrases of several index words in `query`, keyed by their stems
// (str255s one after another), with the documents of the collection
// holding each: what the shards of one collection add up for
// GlobalTermStatistics::phrase_documents.
std::unordered_map<std::string, uint32_t> phrase_documents(CollectionIndex& index, std::string_view query);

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
