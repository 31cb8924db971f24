// The pieces of a query as people type it.
//
//   "new york"   a phrase: the index words inside the quotes, next to each
//                other and in that order (an unclosed quote runs to the end)
//   comput*      a prefix: every key of the collection that starts with the
//                word before the '*' (folded as the collection folds words)
//   anything     words: each index word of it a term of its own
//
// Pieces are split at white space outside quotes, and a quote ends a bare
// piece; a '*' marks a prefix only at the end of a piece and after a byte
// that is not a '*' (whether the rest is one word is for the reader). Parsing knows nothing of
// collections: what the words, folds and keys are is for the readers.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class QueryTermKind {
  words,   // index words, each a term
  phrase,  // index words, together one term
  prefix,  // a key prefix, before folding
};

struct QueryTerm {
  QueryTermKind kind;
  std::string text;  // without the quotes or the '*'
  size_t position;   // the 0-based byte offset of the piece in the query
};

// A query that a collection cannot answer as asked: a phrase where it has
// no positions, a prefix too short or standing for too many keys. The
// binding raises it as ValueError, the command line as a usage error.
class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pieces of `text` in order.
std::vector<QueryTerm> parse_query_terms(std::string_view text);

// The piece of one boolean query term (a token of src/query/boolean_query.h,
// where a quoted phrase is one token, quotes kept): a phrase when it is
// quoted, a prefix when it ends in '*' after something else, words
// otherwise.
QueryTerm boolean_term_piece(std::string_view term);

}  // namespace qv
